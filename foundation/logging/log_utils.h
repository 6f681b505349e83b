#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <string>

// Free helpers of the logging library: time stamps, dates, the console
// user's log folder, message formatting and path operations. Paths are UTF-8
// with "/" as separator. Every function is safe to call from any thread.
namespace zizi {

// Wall-clock time (gettimeofday); 0 on success.
int getCurrentTime(timeval& out);

// Local date of now + days x 86400 s as "%Y-%m-%d".
bool getOffSetDate(std::string& out, int days);

// Local date and time of now as "%Y-%m-%d %H-%M-%S".
bool getDatetime(std::string& out);

// Formats into `buffer`, offering the formatter at most size - 1 bytes. With
// no argument list the buffer is left untouched and the result is 0;
// otherwise the result is that of vsnprintf. `arguments` is consumed.
int getLogMessage(char* buffer, size_t size, const char* format, va_list* arguments);

// "%d".
std::string getStringFromInt(int value);

// Home folder of the console user (looked up, never by switching users).
bool getUserFolder(std::string& out);

// The console user's log folder, created when missing.
bool getTempPath(std::string& out);

// Replaces the extension of the last component ("a/b.log", "trace" ->
// "a/b.trace"); a component without one gets it appended.
bool changeFileExtension(std::string& path, const std::string& extension);
// Appends "." and the extension; an empty extension changes nothing.
bool addFileExtension(std::string& path, const std::string& extension);
// Drops the extension of the last component.
bool removeFileExtension(std::string& path);
// The text after the last "." of the whole path (a dot in a folder name
// counts); false, `extension` unchanged, when there is no dot.
bool getFileExtension(const std::string& path, std::string& extension);
// The extension of the last component only; false when it has none.
bool getLastComponentExtension(const std::string& path, std::string& extension);
// Joins with exactly one "/".
bool appendPath(std::string& path, const std::string& component);
// Drops the last component ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
bool removeLastPathComponent(std::string& path);
// name = the last component; false when there is none.
bool getFilePathBaseName(const std::string& path, std::string& name);
// True for a bare file name: not empty, no "/", not "." or "..".
bool isFileName(const std::string& text);

// Something that is not a folder exists at the path (links followed).
bool fileExistsAtPath(const std::string& path);
// A folder exists at the path (links followed).
bool folderExitsAtPath(const std::string& path);
// Creates the folder and its missing parents with mode 0755; below the
// console user's home a root process creates them as that user
// (VORERaruz::ScopedUserFileAccess).
bool createDirectoryPath(const std::string& path);
// Size in bytes of what is at the path (not following a final link).
bool getFileSize(const std::string& path, long long& size);

// The system version (kernel release numbers on Linux); always true.
bool utilGetCurrentOSVersion(int& major, int& minor, int& patch);

// Copies `source` to a new file `destination`. Unless skipLinkCheck, a
// destination below a linked folder is refused. The destination is created
// exclusively (0644, never through a link; below the console user's home a
// root process writes it as that user); when the name is taken, "-1", "-2", ... is added before
// the extension and `destination` is updated. Every write is checked and the copy is verified
// against the source's size; a failed copy is removed.
bool copyContentOfFileToFile(const std::string& source, std::string& destination,
                             bool skipLinkCheck);

// Turns a path into its rotated name: "<folder>/<name> YYYY-MM-DD HH-MM-SS.<ext>"
// with the local time of now. Always true.
bool appendTimeStampToFile(std::string& path);

}  // namespace zizi
