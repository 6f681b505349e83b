// Cost of removing a tree with VORERaruz::RemoveTreeAt: first against the
// size of a tree whose entries all go, then against the depth of one entry
// that cannot go. The stuck entry is a tmpfs mounted on a folder d levels
// down (as root, in a private mount namespace that the bench enters first),
// or a folder the user may not write (as any other user). Above it, each
// folder of the chain holds a file and a folder "side/a/b" with a file, so
// that every pass over the chain removes something.
//
// Usage: tree_removal_bench [deepest stuck entry] [largest tree, in folders]
//        (defaults 512 and 10000; each figure is the median of 3 runs). The
//        removal holds a descriptor for each level it is in: a depth near
//        the process's descriptor limit (ulimit -n) fails with EMFILE.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/files/folder_walk.h"

namespace {

bool g_mounts = false;

bool MakeFolder(int parent, const char* name) { return mkdirat(parent, name, 0755) == 0; }

bool MakeFile(int parent, const char* name) {
  const int fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, "x", 1) == 1;
  close(fd);
  return written;
}

int OpenFolder(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A tree of `folders` folders below "tree" of `base`: folders of 10 files
// and one sub-folder of 10 files, `folders` / 2 of them at the top.
bool MakeWideTree(int base, long folders) {
  if (!MakeFolder(base, "tree")) return false;
  const int tree = OpenFolder(base, "tree");
  bool ok = tree >= 0;
  for (long i = 0; ok && i < folders / 2; ++i) {
    const std::string name = "f" + std::to_string(i);
    ok = MakeFolder(tree, name.c_str());
    const int folder = ok ? OpenFolder(tree, name.c_str()) : -1;
    ok = folder >= 0 && MakeFolder(folder, "sub");
    const int sub = ok ? OpenFolder(folder, "sub") : -1;
    for (int file = 0; ok && file < 10; ++file) {
      const std::string fileName = "file" + std::to_string(file);
      ok = sub >= 0 && MakeFile(folder, fileName.c_str()) && MakeFile(sub, fileName.c_str());
    }
    if (sub >= 0) close(sub);
    if (folder >= 0) close(folder);
  }
  if (tree >= 0) close(tree);
  return ok;
}

// The chain "tree/d/d/..." down to the stuck folder at `depth`; returns the
// stuck folder open (for its mount or its mode), or -1.
int MakeStuckChain(int base, int depth) {
  if (!MakeFolder(base, "tree")) return -1;
  int folder = OpenFolder(base, "tree");
  for (int level = 0; folder >= 0 && level < depth; ++level) {
    int side = -1;
    int a = -1;
    int b = -1;
    const bool ok = MakeFile(folder, "file") && MakeFolder(folder, "side") &&
                    (side = OpenFolder(folder, "side")) >= 0 && MakeFolder(side, "a") &&
                    (a = OpenFolder(side, "a")) >= 0 && MakeFolder(a, "b") &&
                    (b = OpenFolder(a, "b")) >= 0 && MakeFile(b, "file") &&
                    MakeFolder(folder, "d");
    for (int fd : {side, a, b}) {
      if (fd >= 0) close(fd);
    }
    const int next = ok ? OpenFolder(folder, "d") : -1;
    close(folder);
    folder = next;
  }
  return folder;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Makes the folder open at `stuck` impossible to remove; false when it
// cannot.
bool MakeStuck(int stuck) {
  if (g_mounts) {
    return mount("bench", FdPath(stuck).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") ==
           0;
  }
  return MakeFile(stuck, "kept") && fchmod(stuck, 0555) == 0;
}

void Unstick(const std::string& path, int stuck) {
  if (g_mounts) {
    (void)umount2(path.c_str(), MNT_DETACH);
  } else {
    (void)fchmod(stuck, 0755);
  }
}

struct Figure {
  double seconds = 0;
  VORERaruz::TreeRemovalCounts counts;
  bool removed = false;
};

Figure Median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

Figure Remove(int base) {
  Figure figure;
  const auto start = std::chrono::steady_clock::now();
  figure.removed =
      VORERaruz::RemoveTreeAt(base, "tree", VORERaruz::kTreeRemovalMaxDepth, &figure.counts);
  figure.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return figure;
}

std::string StuckPath(const std::string& root, int depth) {
  std::string path = root + "/tree";
  for (int level = 0; level < depth; ++level) path += "/d";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // Deeper, the stuck folder's path would no longer fit PATH_MAX.
  const int deepest = std::min(argc > 1 ? std::atoi(argv[1]) : 512, 1024);
  const long largest = argc > 2 ? std::atol(argv[2]) : 10000;
  if (geteuid() == 0) {
    g_mounts = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!g_mounts) {
      std::fprintf(stderr,
                   "root without a mount namespace: a read-only folder cannot stop "
                   "root, so nothing would stay\n");
      return 1;
    }
  }
  char pattern[] = "/tmp/velna-removalbench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  const int base = OpenFolder(AT_FDCWD, root.c_str());
  if (base < 0) return 1;

  std::printf("Whole trees (every entry goes), median of 3:\n");
  std::printf("%10s %10s %10s %12s %10s %10s\n", "folders", "entries", "ms", "us/entry",
              "entered", "passes");
  for (long folders = 100; folders <= largest; folders *= 10) {
    std::vector<Figure> runs;
    for (int run = 0; run < 3; ++run) {
      if (!MakeWideTree(base, folders)) return 2;
      runs.push_back(Remove(base));
      if (!runs.back().removed) return 3;
    }
    const Figure figure = Median(runs);
    const long entries = folders + folders * 10;
    std::printf("%10ld %10ld %10.2f %12.3f %10ld %10ld\n", folders, entries,
                figure.seconds * 1000, figure.seconds * 1e6 / static_cast<double>(entries),
                figure.counts.foldersEntered, figure.counts.passes);
  }

  std::printf("\nOne entry that cannot go (%s), d folders down, median of 3:\n",
              g_mounts ? "a tmpfs mount point" : "a read-only folder");
  std::printf("%10s %10s %10s %10s %10s\n", "d", "entries", "ms", "entered", "passes");
  for (int depth = 1; depth <= deepest; depth = depth < 16 ? depth + 1 : depth * 2) {
    std::vector<Figure> runs;
    for (int run = 0; run < 3; ++run) {
      const int stuck = MakeStuckChain(base, depth);
      if (stuck < 0 || !MakeStuck(stuck)) return 4;
      runs.push_back(Remove(base));
      Unstick(StuckPath(root, depth), stuck);
      close(stuck);
      if (runs.back().removed || !VORERaruz::RemoveTreeAt(base, "tree")) {
        std::perror("the removal after the stuck entry's end");
        return 5;
      }
    }
    const Figure figure = Median(runs);
    std::printf("%10d %10d %10.2f %10ld %10ld\n", depth, depth * 6, figure.seconds * 1000,
                figure.counts.foldersEntered, figure.counts.passes);
    std::fflush(stdout);
  }
  close(base);
  rmdir(root.c_str());
  return 0;
}
