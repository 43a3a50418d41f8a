// The session copy's cost against cp on the same tree: a synthetic game
// folder of 30,000 files and 600 MB (a ClickOnce data area of 600 small
// files among them), copied
// - on a reflink file system (a loop-mounted XFS image; needs root) by the
//   launcher's copy and by "cp -a --reflink=always",
// - on the build's own file system (ext4 here, no reflinks) by the
//   launcher's copy and by "cp -a";
// each the median of 3 runs after one warm-up run, with the carry-back of
// the unchanged copy (which must copy nothing) timed on both; and the
// carry-back of 20,000 small data files the real folder lacks against
// "cp -a" of the same files, on a loop-mounted ext4 image (as root; else on
// the build's file system).
// Run: cmake --build build --target bench_protected
// (or bench_protected_copy carryback for the last part alone).

#include "Protected/Sandbox.h"
#include "common/User.h"
#include "platform/FileTree.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;
constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 98;       // + 600 data files = 30,000
constexpr int kDataFiles = 600;
constexpr long long kTotalBytes = 600LL * 1000 * 1000;

double ms(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int runCommand(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeFile(const fs::path& path, size_t size, unsigned seed)
{
    static std::vector<char> block = [] {
        std::vector<char> b(1 << 20);
        unsigned x = 12345;
        for (char& c : b)
            c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
        return b;
    }();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    while (done < size) {
        const size_t n = std::min(size - done, block.size() - seed % 4096);
        if (::write(fd, block.data() + seed % 4096, n) <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

// 29,400 files of the game and Windows and 600 data files, 600 MB in all:
// most files small, a few hundred large.
void makeGame(const fs::path& game, const std::string& login)
{
    const long long bigBytes = kTotalBytes * 3 / 4;
    const int bigFiles = 150;
    const int smallFiles = kFolders * kFilesPerFolder + kDataFiles - bigFiles;
    const long long smallSize = (kTotalBytes - bigBytes) / smallFiles;
    int made = 0;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = game / "drive_c/windows" / ("d" + std::to_string(f / 30)) / ("f" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i, ++made) {
            const bool big = made % (kFolders * kFilesPerFolder / bigFiles) == 0;
            writeFile(folder / ("file" + std::to_string(i) + ".dll"), big ? bigBytes / bigFiles : smallSize, made);
        }
    }
    const fs::path data = game / "drive_c/users" / login / "AppData/Local/Apps/2.0/Data/a1/b2/mtgo..tion_0000/Data";
    for (int i = 0; i < kDataFiles; ++i) {
        const fs::path folder = data / "AppFiles" / ("acc" + std::to_string(i / 50));
        fs::create_directories(folder);
        writeFile(folder / ("deck" + std::to_string(i) + ".xml"), smallSize, i);
    }
    fs::create_directories(game / "dosdevices");
    fs::create_symlink("../drive_c", game / "dosdevices/c:");
}

struct Figures {
    double ours = 0;
    double cp = 0;
    double carryBack = 0;
    int carried = -1;
    long long shared = 0;
    long long copied = 0;
};

// Times our copy and cp's on the tree in folder.
bool measure(const fs::path& folder, const std::vector<std::string>& cpOptions, Figures& out)
{
    const fs::path game = folder / "game";
    std::vector<double> ours, theirs, carry;
    for (int run = 0; run <= kRuns; ++run) {
        const fs::path a = folder / "ours", b = folder / "cp";
        auto t = std::chrono::steady_clock::now();
        const platform::CloneOutcome o = platform::cloneFolder(QString::fromStdString(game.string()), QString::fromStdString(a.string()));
        const double oursMs = ms(t);
        if (o.error != 0) {
            std::fprintf(stderr, "copy failed: %s\n", std::strerror(o.error));
            return false;
        }
        std::vector<std::string> cp{"cp"};
        cp.insert(cp.end(), cpOptions.begin(), cpOptions.end());
        cp.push_back(game.string());
        cp.push_back(b.string());
        t = std::chrono::steady_clock::now();
        if (runCommand(cp) != 0) {
            std::fprintf(stderr, "cp failed\n");
            return false;
        }
        const double cpMs = ms(t);
        t = std::chrono::steady_clock::now();
        const int carried = Sandbox::carryBack(QString::fromStdString(a.string()), QString::fromStdString(game.string()));
        const double carryMs = ms(t);
        platform::removeFolder(QString::fromStdString(a.string()));
        platform::removeFolder(QString::fromStdString(b.string()));
        ::sync();
        if (run == 0)
            continue;   // warm-up
        ours.push_back(oursMs);
        theirs.push_back(cpMs);
        carry.push_back(carryMs);
        out.carried = std::max(out.carried, carried);
        out.shared = o.shared;
        out.copied = o.copied;
    }
    out.ours = median(ours);
    out.cp = median(theirs);
    out.carryBack = median(carry);
    return true;
}

void report(const char* title, const char* cpName, const Figures& f)
{
    std::printf("%s\n", title);
    std::printf("  session copy: median %8.1f ms (%lld files shared, %lld copied)\n", f.ours, f.shared, f.copied);
    std::printf("  %-12s  median %8.1f ms\n", cpName, f.cp);
    std::printf("  ratio %.2fx (goal: at most 1.2x)\n", f.ours / f.cp);
    std::printf("  carry-back of the unchanged copy: median %.1f ms, %d files copied\n", f.carryBack, f.carried);
}

std::string login()
{
    return common::user::loginName().toStdString();
}

// The reflink half, run in a mount namespace of its own (the mount goes
// with it): argv "reflink <folder>".
int reflinkPart(const fs::path& folder)
{
    const fs::path image = folder / "xfs.img", mount = folder / "xfs";
    fs::create_directories(mount);
    if (runCommand({"truncate", "-s", "3G", image.string()}) != 0 ||
        runCommand({"/usr/sbin/mkfs.xfs", "-q", "-m", "reflink=1", image.string()}) != 0 ||
        runCommand({"mount", "-o", "loop", image.string(), mount.string()}) != 0) {
        std::printf("reflink file system: skipped (no loop-mounted XFS here; needs root and xfsprogs)\n");
        return 0;
    }
    makeGame(mount / "game", login());
    ::sync();
    Figures f;
    const bool ok = measure(mount, {"-a", "--reflink=always"}, f);
    runCommand({"umount", mount.string()});
    if (!ok)
        return 1;
    report("reflink file system (XFS on a loop device):", "cp -a --reflink=always", f);
    return 0;
}

constexpr int kCarryFolders = 400;
constexpr int kCarryFilesPerFolder = 50;   // 20,000 data files

// A session copy whose data area holds 20,000 small data files (0.5 to
// 4 KB, as settings, decks and window files are) in 400 folders.
void makeCarryCase(const fs::path& copy, const std::string& login)
{
    const fs::path data = copy / "drive_c/users" / login / "AppData/Local/Apps/2.0/Data/a1/b2/mtgo..tion_0000/Data/AppFiles";
    for (int f = 0; f < kCarryFolders; ++f) {
        const fs::path folder = data / ("acc" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kCarryFilesPerFolder; ++i) {
            const unsigned n = static_cast<unsigned>(f * kCarryFilesPerFolder + i);
            writeFile(folder / ("deck" + std::to_string(i) + ".xml"), 500 + (n * 7919) % 3500, n);
        }
    }
}

// Writes what is pending on the file system of path to the disk (this file
// system only: the machine's other writers are not waited for).
void syncFileSystem(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Times the carry-back of the case in folder against cp -a of its data
// area; each run has folders of its own (nothing is deleted between runs).
int carryBackPart(const fs::path& folder, const char* where)
{
    const std::string user = login();
    const fs::path copy = folder / "copy";
    const fs::path area = copy / "drive_c/users" / user / "AppData/Local/Apps/2.0/Data";
    makeCarryCase(copy, user);
    syncFileSystem(folder);
    std::vector<double> ours, theirs, theirsSynced;
    int carried = 0;
    for (int run = 0; run <= kRuns; ++run) {
        const fs::path real = folder / ("real" + std::to_string(run)), cpTarget = folder / ("cp" + std::to_string(run));
        fs::create_directories(real / "drive_c/users" / user);
        syncFileSystem(folder);
        auto t = std::chrono::steady_clock::now();
        const Sandbox::CarryBackResult r = Sandbox::carryBackFiles(QString::fromStdString(copy.string()),
                                                                   QString::fromStdString(real.string()));
        const double oursMs = ms(t);
        syncFileSystem(folder);
        t = std::chrono::steady_clock::now();
        if (runCommand({"cp", "-a", area.string(), cpTarget.string()}) != 0) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        const double cpMs = ms(t);
        syncFileSystem(folder);
        const double cpSyncedMs = ms(t);
        if (r.failed != 0) {
            std::fprintf(stderr, "carry-back: %d files could not be taken over\n", r.failed);
            return 1;
        }
        carried = r.copied;
        if (run == 0)
            continue;   // warm-up
        ours.push_back(oursMs);
        theirs.push_back(cpMs);
        theirsSynced.push_back(cpSyncedMs);
    }
    std::printf("carry-back of %d small data files the real folder lacks (%s):\n", carried, where);
    std::printf("  carry-back:   median %8.1f ms (on the disk when it returns)\n", median(ours));
    std::printf("  cp -a         median %8.1f ms (nothing synced)\n", median(theirs));
    std::printf("  cp -a, sync   median %8.1f ms (for comparison: cp -a and the file system synced)\n", median(theirsSynced));
    std::printf("  ratio %.2fx (goal: at most 1.2x)\n", median(ours) / median(theirs));
    return 0;
}

// The carry-back half on a loop-mounted ext4 image, run in a mount
// namespace of its own: argv "ext4 <folder>". An image of its own keeps
// the mount options of the machine's disk (a "discard" makes every removal
// wait) out of the figures, and is removed in one step.
int ext4Part(const fs::path& folder)
{
    const fs::path image = folder / "ext4.img", mount = folder / "ext4";
    fs::create_directories(mount);
    if (runCommand({"truncate", "-s", "3G", image.string()}) != 0 ||
        runCommand({"/usr/sbin/mkfs.ext4", "-q", "-F", "-i", "4096", image.string()}) != 0 ||
        runCommand({"mount", "-o", "loop", image.string(), mount.string()}) != 0) {
        std::printf("carry-back: skipped (no loop-mounted ext4 here)\n");
        return 0;
    }
    const int status = carryBackPart(mount, "ext4 on a loop device");
    runCommand({"umount", mount.string()});
    return status;
}

// The carry-back figures: on an ext4 image as root, else in folder.
int carryBack(const fs::path& folder)
{
    fs::create_directories(folder);
    if (::geteuid() != 0)
        return carryBackPart(folder, "the build's file system");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    return runCommand({"unshare", "-m", "--propagation", "private", self, "ext4", folder.string()});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "reflink") == 0)
        return reflinkPart(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "ext4") == 0)
        return ext4Part(argv[2]);

    const char* base = std::getenv("BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/bench-protected-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    if (argc == 2 && std::strcmp(argv[1], "carryback") == 0) {
        const int status = carryBack(root / "carry");
        platform::removeFolder(QString::fromStdString(root.string()));
        return status;
    }
    std::printf("a game folder of %d files, %lld MB\n", kFolders * kFilesPerFolder + kDataFiles, kTotalBytes / 1000000);
    std::fflush(stdout);
    int status = 0;
    if (::geteuid() == 0) {
        fs::create_directories(root / "r");
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        status = runCommand({"unshare", "-m", "--propagation", "private", self, "reflink", (root / "r").string()});
        if (status != 0)
            std::printf("reflink file system: failed (%d)\n", status);
    } else {
        std::printf("reflink file system: skipped (needs root to mount an XFS image)\n");
    }
    std::fflush(stdout);
    makeGame(root / "plain/game", login());
    ::sync();
    Figures f;
    const bool ok = measure(root / "plain", {"-a"}, f);
    platform::removeFolder(QString::fromStdString((root / "plain").string()));
    if (ok)
        report("the build's file system (no reflinks: data copied):", "cp -a", f);
    std::fflush(stdout);
    const int carryStatus = carryBack(root / "carry");
    platform::removeFolder(QString::fromStdString(root.string()));
    return !ok ? 1 : status != 0 ? status : carryStatus;
}
