#pragma once

#include <string>

// How the disk-image functions of VORERaruz::FileUtils attach and detach
// images. A disk image is attached read-only either with squashfuse (any user
// with access to /dev/fuse) or as a loop mount (root only), and detached with
// fusermount -u or umount. Every tool run is bounded by `timeoutMillis`.
namespace velna::diskimage {

enum class AttachMethod {
  kAuto,  // loop when root and the loop devices are usable, else squashfuse
  kFuse,
  kLoop,
};

struct ToolConfig {
  AttachMethod method = AttachMethod::kAuto;
  std::string squashfuse = "/usr/bin/squashfuse";
  std::string fusermount;  // empty: /usr/bin/fusermount3, else /usr/bin/fusermount
  std::string mount = "/usr/bin/mount";
  std::string umount = "/usr/bin/umount";
  std::string mksquashfs = "/usr/bin/mksquashfs";
  int timeoutMillis = 60'000;
};

// Replaces the configuration (tests, the demo). Call before other threads use
// the disk-image functions.
void SetToolConfig(const ToolConfig& config);
ToolConfig GetToolConfig();

// Whether `method` can attach images in this process (tools present, device
// accessible, root for loop mounts). kAuto asks whether either works.
bool CanAttach(AttachMethod method);

// The method kAuto stands for here (kAuto itself when neither works).
AttachMethod ResolveMethod(const ToolConfig& config);

// The fusermount program the configuration names.
std::string FusermountProgram(const ToolConfig& config);

}  // namespace velna::diskimage
