// A stand-in for Wine's programs. Tests copy (not link) this one program into
// a fake runtime folder as `wine`, `wineserver` and `wineloader`; it knows its
// role from the name it runs under.
//
// Every call is recorded as one JSON line appended to the record file
// ($CORVELLE_FAKEWINE_RECORD, else "fakewine-record.jsonl" beside the
// executable): {"program", "exe", "argv", "cwd", "env", "pid", "ppid", "time"}.
//
// Emulated (in $WINEPREFIX, else $HOME/.wine):
//   wine wineboot [...]         makes the prefix layout (system.reg, user.reg
//                               and userdef.reg with a few default values,
//                               drive_c/windows/system32, drive_c/users/<login>
//                               with Desktop, Documents, Downloads, Music,
//                               Pictures and Videos linked to the home
//                               folder's own or to $HOME, and Wine's
//                               ...\Start Menu\Programs\StartUp, dosdevices/c:)
//   any other wine command      initialises a missing prefix first, as Wine
//                               does (script "autoInit": false turns it off)
//   wine reg add|query|delete|import, wine regedit [/S] FILE
//                               against the prefix's registry files, kept in
//                               Wine's format (HKCR is HKLM\Software\Classes;
//                               import skips lines it cannot parse)
//   wine cmd /c LINE            cmd's builtins on the real files: echo TEXT>
//                               FILE, echo TEXT, type FILE, mkdir PATH, ren
//                               PATH NAME, start ...
//   wine rundll32 url.dll,FileProtocolHandler ADDRESS
//                               runs the open command the registry names for
//                               the address's scheme (Wine's browser bridge
//                               opens nothing here)
//   wine C:\mtgo-tools\LinkDoor.exe ADDRESS
//                               the link helper: an http(s) address without
//                               user name, blanks, backticks or quotes goes
//                               into a new .url file in "links" beside it
//   wine winecfg [-v VERSION]   stores HKCU\Software\Wine "Version"
//   wine ...\ngen.exe ...       prints compilation lines
//   wine ...\csc.exe /nologo /out:C:\x\T.exe C:\x\T.cs
//                               the prefix's C# compiler: when the compiler
//                               file exists in the prefix and the source
//                               does, writes the program (a small "MZ" file);
//                               a missing source: "error CS2001", status 1
//   wine C:\windows\system32\rundll32.exe dfshim.dll,ShOpenVerbApplication URL
//                               ClickOnce: starts a tagged dfsvc.exe and then
//                               a tagged MTGO.exe in the store, as the script's
//                               "clickOnce" object says: {"service": true,
//                               "serviceSeconds": -1, "game": true,
//                               "gameAfterMs": 0, "gameSeconds": -1}; returns
//   wine C:\mtgo-tools\AutoInstall.exe 900
//                               the confirmation tool: writes each value of
//                               the script's "autoInstall" object's
//                               "progress" list (default ["100"]) into
//                               progress.txt beside the program, "stepMs"
//                               apart, waits for its "waitFor" file, prints
//                               "stdout" (default "MTGO is running") and ends
//                               with "exit" (default 0)
//   wine /unix/path/T.exe ...   a program given by a Unix path that is an
//                               executable script (#!) runs as that script
//                               with the other arguments: a test's stand-in
//                               for a Windows program
// A program the emulation looks for in the prefix (the compiler, the
// confirmation tool) that is missing ends like Wine: "wine: cannot find",
// status 53. Windows paths (C:\..., Z:\...) in arguments are read through
// the prefix's drives, each part found whatever its case, as Wine does.
//   wine start [/unix] [/wait] PROGRAM [args]
//                               starts PROGRAM as a tagged process and returns;
//                               after /unix a Unix program (not a .exe) is
//                               run as it is when it can be, and waited for
//   wine C:\...\PROGRAM.exe     becomes a tagged process (same pid)
//   wineserver -k [signal]      kills the prefix's tagged processes; status 1
//                               when there were none (like a missing server)
//   wineserver -w               waits until none is left
// A tagged process is this program re-executed with the Windows path as its
// argv[0], so /proc/PID/cmdline begins with that path; it lives until killed
// or for runSeconds.
//
// A script ($CORVELLE_FAKEWINE_SCRIPT, else "fakewine-script.json" beside the
// executable) can change any call:
//   {"autoInit": true,
//    "rules": [{"program": "wine", "args": ["reg", "add"], "contains": "text",
//               "occurrence": 3, "stdout": "...", "stderr": "...",
//               "sleepMs": 100, "hang": true, "background": 30,
//               "spawn": ["C:\\x\\dfsvc.exe"], "become": "C:\\x\\MTGO.exe",
//               "runSeconds": 5, "remove": "drive_c", "replaceArgs": [...],
//               "waitFor": "/path", "exit": 3}]},
//    "passthrough": {"wine": "/usr/lib/wine/wine64",
//                    "wineserver": "/usr/lib/wine/wineserver64"}}
// The first rule whose filters match applies: "program" (the role), "args"
// (the arguments begin with these), "contains" (some argument contains the
// text), "occurrence" (only the n-th call matching the other filters). It
// writes its texts, waits until the file "waitFor" exists, sleeps, hangs,
// leaves a grandchild holding the output for "background" seconds, starts
// tagged processes, removes a path inside the prefix ("remove", as if
// someone else had deleted it), and then either exits
// with "exit", becomes a tagged process, or goes on with the emulation
// ("replaceArgs" giving the arguments it goes on with).
//
// With "passthrough", a call of a role named there is recorded (and its rule
// applied) and then handed to that real program with the same arguments, so
// a runtime folder of these copies drives a real Wine.

#include "tests/kit/fakewine/Json.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unordered_map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using fakewine::Json;
using fakewine::writeAll;

namespace {

constexpr char kTaggedVar[] = "CORVELLE_FAKEWINE_TAGGED";
constexpr char kRunSecondsVar[] = "CORVELLE_FAKEWINE_RUN_SECONDS";

std::string g_self;      // /proc/self/exe
std::string g_selfDir;
std::string g_role;      // wine, wineserver, wineloader, ...
Json g_script;

std::string env(const char* name, const std::string& fallback = {})
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& s, const std::string& head)
{
    return s.compare(0, head.size(), head) == 0;
}

std::string readAll(const std::string& path, bool* ok = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = bool(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void mkdirs(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0755);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Puts text at path in one step: written into a new file beside it (made
// exclusively, never through a link) that then takes the name. A link
// standing at the name is replaced, never written through, so a link a
// test planted can never lead the stand-in to a file outside its folders.
bool replaceFile(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".fakewine-" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string prefixPath()
{
    std::string p = env("WINEPREFIX");
    if (p.empty())
        p = env("HOME", "/tmp") + "/.wine";
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The parts of rest (separated by "/") below the folder root, each as Wine
// finds it: a part that is not there as written takes the name of an entry
// that matches it whatever the case; one that matches nothing stays.
std::string foundPath(const std::string& root, const std::string& rest)
{
    std::string at = root;
    for (size_t i = 0; i < rest.size();) {
        if (rest[i] == '/') {
            ++i;
            continue;
        }
        size_t end = rest.find('/', i);
        if (end == std::string::npos)
            end = rest.size();
        const std::string part = rest.substr(i, end - i);
        std::string next = at + "/" + part;
        if (!exists(next)) {
            if (DIR* dir = ::opendir(at.empty() ? "/" : at.c_str())) {
                while (const dirent* e = ::readdir(dir)) {
                    if (lower(e->d_name) == lower(part) && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                        next = at + "/" + e->d_name;
                        break;
                    }
                }
                ::closedir(dir);
            }
        }
        at = next;
        i = end;
    }
    return at.empty() ? "/" : at;
}

// A Windows path read through the prefix's drives: C: is drive_c, Z: the
// root, any other letter its dosdevices entry; each part as Wine finds it.
// Other text is returned as it is.
std::string unixPath(const std::string& path)
{
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':'
        || (path[2] != '\\' && path[2] != '/'))
        return path;
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const char drive = char(std::tolower(static_cast<unsigned char>(path[0])));
    if (drive == 'c')
        return foundPath(prefixPath() + "/drive_c", rest);
    if (drive == 'z')
        return foundPath("", rest);
    return foundPath(prefixPath() + "/dosdevices/" + drive + ":", rest);
}

// The last part of a Windows or Unix path.
std::string windowsBaseName(const std::string& path)
{
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string loginName()
{
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    return env("USER", "user");
}

// ---- recording ------------------------------------------------------------

void record(int argc, char** argv)
{
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::string line = "{\"program\":" + fakewine::quote(g_role) + ",\"exe\":" + fakewine::quote(g_self)
        + ",\"argv\":" + fakewine::stringArray(argc, argv) + ",\"cwd\":" + fakewine::quote(cwd)
        + ",\"env\":" + fakewine::environmentObject() + ",\"pid\":" + std::to_string(::getpid())
        + ",\"ppid\":" + std::to_string(::getppid()) + ",\"time\":" + std::to_string(double(ts.tv_sec) + ts.tv_nsec / 1e9) + "}\n";
    const std::string path = env("CORVELLE_FAKEWINE_RECORD", g_selfDir + "/fakewine-record.jsonl");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ::flock(fd, LOCK_EX);
    writeAll(fd, line);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// ---- starting programs ------------------------------------------------------

// Runs program under the name (its argv[0]) with the arguments; returns
// only when it could not be started (errno tells why).
void execute(const std::string& program, const std::string& name, const std::vector<std::string>& args)
{
    std::vector<std::string> arguments{name};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

// In a child just forked to live on by itself: a session of its own, no
// terminal and no streams of the parent's.
void detachChild()
{
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
}

// ---- tagged processes -----------------------------------------------------

std::string processFolder(const std::string& prefix) { return prefix + "/.fakewine-processes"; }

[[noreturn]] void becomeTagged(const std::string& windowsPath, const std::vector<std::string>& args, long long runSeconds)
{
    ::setenv(kTaggedVar, "1", 1);
    ::setenv("CORVELLE_FAKEWINE_ROLE", g_role.c_str(), 1);
    if (runSeconds >= 0)
        ::setenv(kRunSecondsVar, std::to_string(runSeconds).c_str(), 1);
    execute(g_self, windowsPath, args);
    std::perror("fakewine: exec");
    std::_Exit(127);
}

void spawnTagged(const std::string& windowsPath, const std::vector<std::string>& args, long long runSeconds,
                 long long delayMs = 0)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        detachChild();
        if (delayMs > 0)
            ::usleep(useconds_t(delayMs * 1000));
        becomeTagged(windowsPath, args, runSeconds);
    }
}

volatile sig_atomic_t g_stop = 0;

[[noreturn]] void runTagged()
{
    ::unsetenv(kTaggedVar);
    const std::string folder = processFolder(prefixPath());
    mkdirs(folder);
    const std::string mark = folder + "/" + std::to_string(::getpid());
    replaceFile(mark, g_role);
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    const long long seconds = std::atoll(env(kRunSecondsVar, "-1").c_str());
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (!g_stop) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (seconds >= 0 && now.tv_sec - start.tv_sec >= seconds)
            break;
        ::usleep(20000);
    }
    ::unlink(mark.c_str());
    std::_Exit(0);
}

std::vector<pid_t> liveTagged(const std::string& prefix)
{
    std::vector<pid_t> pids;
    const std::string folder = processFolder(prefix);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return pids;
    while (dirent* e = ::readdir(dir)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        // A zombie or a reused pid does not count: the cmdline must not be ours.
        bool alive = ::kill(pid, 0) == 0;
        if (alive) {
            const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            alive = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
        }
        if (alive)
            pids.push_back(pid);
        else
            ::unlink((folder + "/" + e->d_name).c_str());
    }
    ::closedir(dir);
    return pids;
}

// ---- prefix -----------------------------------------------------------------

void writeDefaultRegistry(const std::string& prefix);

void initPrefix(const std::string& prefix)
{
    if (exists(prefix + "/system.reg"))
        return;
    mkdirs(prefix + "/drive_c/windows/system32");
    mkdirs(prefix + "/drive_c/users/Public/Desktop");
    const std::string home = prefix + "/drive_c/users/" + loginName();
    mkdirs(home + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/StartUp");   // spelled as Wine does
    mkdirs(home + "/Temp");
    mkdirs(prefix + "/dosdevices");
    ::symlink("../drive_c", (prefix + "/dosdevices/c:").c_str());
    // The user's folders lead to the home folder's, or to the home folder
    // itself where it has none of that name, as Wine links them.
    const std::string userHome = env("HOME");
    for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"}) {
        const std::string folder = home + "/" + name;
        if (userHome.empty() || exists(folder))
            continue;
        const std::string own = userHome + "/" + name;
        ::symlink((exists(own) ? own : userHome).c_str(), folder.c_str());
    }
    replaceFile(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
    writeDefaultRegistry(prefix);
}

// ---- registry store -------------------------------------------------------
// The registry lives where Wine keeps it: in the prefix's system.reg
// (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT as its Software\Classes), user.reg
// (HKEY_CURRENT_USER) and userdef.reg (HKEY_USERS\.Default), in Wine's own
// file format (keys relative to the file's root, backslashes doubled, values
// in registry-file syntax: "\"text\"", "dword:0000002a", "hex(7):..."). So a
// registry file put back from outside is what the next command reads, as
// with Wine. In memory every key carries its full root name.

// One of the prefix's registry files and the part of the registry it holds.
struct RegistryFile {
    const char* file;
    const char* root;      // the keys' root in memory, with the trailing backslash
    const char* relative;  // the file's "All keys relative to" line
};
const RegistryFile kRegistryFiles[] = {
    {"system.reg", "HKEY_LOCAL_MACHINE\\", "\\\\Machine"},
    {"user.reg", "HKEY_CURRENT_USER\\", "\\\\User\\\\S-1-5-21-0-0-0-1000"},
    {"userdef.reg", "HKEY_USERS\\.Default\\", "\\\\User\\\\.Default"},
};

std::string regEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Reads the lines of a registry text: key lines go to onKey (the name
// between the brackets, as written), value lines to onValue (key, name as
// written unescaped, data in registry-file syntax; data "-" deletes).
// Continuation lines (a trailing backslash) are joined; comments skipped.
void readRegistryLines(const std::vector<std::string>& lines, size_t first,
                       const std::function<bool(const std::string&)>& onKey,
                       const std::function<void(const std::string&, const std::string&)>& onValue)
{
    bool inKey = false;
    for (size_t i = first; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (endsWith(line, "\\") && i + 1 < lines.size()) {
            line.pop_back();
            std::string next = lines[++i];
            next.erase(0, next.find_first_not_of(" \t"));
            line += next;
        }
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const size_t close = line.rfind(']');
            inKey = false;
            if (close == std::string::npos || close < 2 || line[1] == ' ' || line[1] == '\t')
                continue;
            inKey = onKey(line.substr(1, close - 1));
            continue;
        }
        if (!inKey)
            continue;
        std::string name;
        size_t pos;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            pos = 1;
            bool closed = false;
            for (; pos < line.size(); ++pos) {
                if (line[pos] == '\\' && pos + 1 < line.size()) {
                    name += line[++pos];
                } else if (line[pos] == '"') {
                    closed = true;
                    ++pos;
                    break;
                } else {
                    name += line[pos];
                }
            }
            if (!closed)
                continue;
        } else {
            continue;
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            continue;
        std::string data = line.substr(pos + 1);
        data.erase(0, data.find_first_not_of(" \t"));
        if (startsWith(data, "\"")) {
            // Up to the closing unescaped quote; nothing but blanks after it.
            size_t end = 1;
            for (; end < data.size(); ++end) {
                if (data[end] == '\\')
                    ++end;
                else if (data[end] == '"')
                    break;
            }
            if (end >= data.size() || data.find_first_not_of(" \t", end + 1) != std::string::npos)
                continue;
            data = data.substr(0, end + 1);
        } else if (data != "-" && !startsWith(data, "dword:") && !startsWith(data, "hex") && !startsWith(data, "str(")) {
            continue;
        }
        onValue(name, data);
    }
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
                ++i;
        } else {
            current += text[i];
        }
    }
    return lines;
}

struct Store {
    std::vector<std::string> keys;
    struct Value { std::string key, name, data; };
    std::vector<Value> values;
    std::string prefix;
    // Lower-case key, and lower-case key + "\n" + name, to their positions.
    std::unordered_map<std::string, size_t> keyIndex;
    std::unordered_map<std::string, size_t> valueIndex;

    static std::string valueId(const std::string& key, const std::string& name) { return lower(key) + "\n" + lower(name); }

    explicit Store(const std::string& prefixPath) : prefix(prefixPath)
    {
        for (const RegistryFile& f : kRegistryFiles) {
            const std::vector<std::string> lines = splitLines(readAll(prefix + "/" + f.file));
            std::string key;
            readRegistryLines(
                lines, 0,
                [&](const std::string& written) {
                    std::string name;
                    for (size_t i = 0; i < written.size(); ++i) {
                        name += written[i];
                        if (written[i] == '\\' && i + 1 < written.size() && written[i + 1] == '\\')
                            ++i;
                    }
                    // Wine writes a time after the bracket; nothing of it is
                    // in the name.
                    key = f.root + name;
                    addKey(key);
                    return true;
                },
                [&](const std::string& name, const std::string& data) {
                    if (data != "-")
                        set(key, name, data);
                });
        }
    }
    void reindex()
    {
        keyIndex.clear();
        valueIndex.clear();
        for (size_t i = 0; i < keys.size(); ++i)
            keyIndex.emplace(lower(keys[i]), i);
        for (size_t i = 0; i < values.size(); ++i)
            valueIndex.emplace(valueId(values[i].key, values[i].name), i);
    }
    // Writes the three files as Wine saves them; a prefix Wine never made
    // (no system.reg: a script turned the start-up off) keeps no registry.
    void save() const
    {
        if (!exists(prefix + "/system.reg"))
            return;
        for (const RegistryFile& f : kRegistryFiles) {
            const std::string root = f.root;
            std::string text = std::string("WINE REGISTRY Version 2\n;; All keys relative to ") + f.relative + "\n\n#arch=win64\n";
            for (const auto& k : keys) {
                if (!startsWith(lower(k), lower(root)))
                    continue;
                std::string written;
                for (char c : k.substr(root.size()))
                    written += c == '\\' ? std::string("\\\\") : std::string(1, c);
                text += "\n[" + written + "] 0\n";
                for (const auto& v : values)
                    if (lower(v.key) == lower(k))
                        text += (v.name.empty() ? std::string("@") : "\"" + regEscape(v.name) + "\"") + "=" + v.data + "\n";
            }
            replaceFile(prefix + "/" + f.file, text);
        }
    }
    bool hasKey(const std::string& key) const { return keyIndex.count(lower(key)) != 0; }
    void addKey(const std::string& key)
    {
        // Parents exist too.
        for (size_t i = 0; i <= key.size(); ++i)
            if (i == key.size() || key[i] == '\\') {
                const std::string part = key.substr(0, i);
                if (!part.empty() && keyIndex.emplace(lower(part), keys.size()).second)
                    keys.push_back(part);
            }
    }
    void deleteKey(const std::string& key)
    {
        const std::string k = lower(key);
        auto under = [&](const std::string& x) { const std::string l = lower(x); return l == k || startsWith(l, k + "\\"); };
        keys.erase(std::remove_if(keys.begin(), keys.end(), under), keys.end());
        values.erase(std::remove_if(values.begin(), values.end(), [&](const Value& v) { return under(v.key); }), values.end());
        reindex();
    }
    Value* find(const std::string& key, const std::string& name)
    {
        const auto it = valueIndex.find(valueId(key, name));
        return it == valueIndex.end() ? nullptr : &values[it->second];
    }
    void set(const std::string& key, const std::string& name, const std::string& data)
    {
        addKey(key);
        if (Value* v = find(key, name)) {
            v->data = data;
        } else {
            valueIndex.emplace(valueId(key, name), values.size());
            values.push_back({key, name, data});
        }
    }
    void unset(const std::string& key, const std::string& name)
    {
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [&](const Value& v) { return lower(v.key) == lower(key) && lower(v.name) == lower(name); }),
                     values.end());
        reindex();
    }
};

// The root as its long name ("HKCU" -> "HKEY_CURRENT_USER"), the rest as it
// is: the name reg prints.
std::string longRootName(std::string key)
{
    static const std::pair<const char*, const char*> roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
        {"HKU", "HKEY_USERS"}, {"HKCC", "HKEY_CURRENT_CONFIG"}};
    while (!key.empty() && key.back() == '\\')
        key.pop_back();
    const size_t slash = key.find('\\');
    const std::string root = key.substr(0, slash);
    for (const auto& [shortName, longName] : roots)
        if (lower(root) == lower(shortName) || lower(root) == lower(longName))
            return longName + (slash == std::string::npos ? std::string() : key.substr(slash));
    return key;
}

// The key where the registry keeps it: HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\Software\Classes, HKEY_CURRENT_CONFIG the current
// hardware profile, as in Wine.
std::string normaliseKey(const std::string& given)
{
    const std::string key = longRootName(given);
    const size_t slash = key.find('\\');
    const std::string root = key.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : key.substr(slash);
    if (root == "HKEY_CLASSES_ROOT")
        return "HKEY_LOCAL_MACHINE\\Software\\Classes" + rest;
    if (root == "HKEY_CURRENT_CONFIG")
        return "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current" + rest;
    return key;
}

bool validRoot(const std::string& key)
{
    return startsWith(normaliseKey(key), "HKEY_");
}

std::string utf8FromUtf16(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned cp = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
            const unsigned lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        fakewine::appendUtf8(out, cp);
    }
    return out;
}

std::string utf16le(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; extra = 1; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; extra = 2; }
        else { cp = c & 0x07; extra = 3; }
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        auto unit = [&](unsigned u) { out += char(u & 0xFF); out += char(u >> 8); };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string hexList(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        out += (i ? "," : "") + std::string(buf);
    }
    return out;
}

std::string bytesFromHexList(const std::string& list)
{
    std::string out;
    std::string digits;
    for (char c : list)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c == ',') {
            if (!digits.empty())
                out += char(std::strtoul(digits.c_str(), nullptr, 16));
            digits.clear();
        }
    if (!digits.empty())
        out += char(std::strtoul(digits.c_str(), nullptr, 16));
    return out;
}

// Registry-file string syntax: "text" with \\ and \" escaped.
std::string unquoteRegString(const std::string& data)
{
    std::string out;
    for (size_t i = 1; i + 1 < data.size(); ++i) {
        if (data[i] == '\\' && i + 2 < data.size()) {
            const char c = data[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
        } else {
            out += data[i];
        }
    }
    return out;
}

std::string quoteRegString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The type and the text reg query prints for a stored value.
std::pair<std::string, std::string> describe(const std::string& data)
{
    if (startsWith(data, "\""))
        return {"REG_SZ", unquoteRegString(data)};
    if (startsWith(data, "dword:")) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%lx", std::strtoul(data.c_str() + 6, nullptr, 16));
        return {"REG_DWORD", buf};
    }
    auto hexText = [](const std::string& bytes) {
        std::string out;
        char buf[4];
        for (unsigned char b : bytes) {
            std::snprintf(buf, sizeof buf, "%02X", b);
            out += buf;
        }
        return out;
    };
    const size_t colon = data.find(':');
    const std::string kind = data.substr(0, colon);
    const std::string bytes = bytesFromHexList(colon == std::string::npos ? "" : data.substr(colon + 1));
    if (kind == "hex")
        return {"REG_BINARY", hexText(bytes)};
    if (kind == "hex(2)" || kind == "hex(7)") {
        std::string text = utf8FromUtf16(bytes);
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (kind == "hex(2)")
            return {"REG_EXPAND_SZ", text};
        std::string shown;
        for (char c : text)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return {"REG_MULTI_SZ", shown};
    }
    return {"REG_NONE", data};
}

// A new prefix's registry: the three files with the user's default colours
// and desktop settings (a prefix's user.reg is never nearly empty).
void writeDefaultRegistry(const std::string& prefix)
{
    Store store(prefix);
    static const std::pair<const char*, const char*> colours[] = {
        {"ActiveBorder", "212 208 200"}, {"ActiveTitle", "10 36 106"}, {"AppWorkSpace", "128 128 128"},
        {"Background", "58 110 165"}, {"ButtonAlternateFace", "181 181 181"}, {"ButtonDkShadow", "64 64 64"},
        {"ButtonFace", "212 208 200"}, {"ButtonHilight", "255 255 255"}, {"ButtonLight", "212 208 200"},
        {"ButtonShadow", "128 128 128"}, {"ButtonText", "0 0 0"}, {"GradientActiveTitle", "166 202 240"},
        {"GradientInactiveTitle", "192 192 192"}, {"GrayText", "128 128 128"}, {"Hilight", "10 36 106"},
        {"HilightText", "255 255 255"}, {"HotTrackingColor", "0 0 128"}, {"InactiveBorder", "212 208 200"},
        {"InactiveTitle", "128 128 128"}, {"InactiveTitleText", "212 208 200"}, {"InfoText", "0 0 0"},
        {"InfoWindow", "255 255 225"}, {"Menu", "212 208 200"}, {"MenuBar", "212 208 200"},
        {"MenuHilight", "10 36 106"}, {"MenuText", "0 0 0"}, {"Scrollbar", "212 208 200"},
        {"TitleText", "255 255 255"}, {"Window", "255 255 255"}, {"WindowFrame", "0 0 0"}, {"WindowText", "0 0 0"}};
    for (const auto& [name, value] : colours)
        store.set("HKEY_CURRENT_USER\\Control Panel\\Colors", name, quoteRegString(value));
    store.set("HKEY_CURRENT_USER\\Control Panel\\Desktop", "FontSmoothing", quoteRegString("2"));
    store.set("HKEY_CURRENT_USER\\Control Panel\\Desktop", "Wallpaper", quoteRegString(""));
    store.set("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", quoteRegString("6.3"));
    store.addKey("HKEY_USERS\\.Default\\Control Panel");
    store.save();
}

// Imports a registry file; lines that cannot be parsed are skipped.
bool importFile(Store& store, const std::string& file)
{
    bool ok = false;
    std::string bytes = readAll(unixPath(file), &ok);
    if (!ok) {
        std::fprintf(stderr, "reg: Unable to open the file \"%s\"\n", file.c_str());
        return false;
    }
    std::string text = startsWith(bytes, "\xFF\xFE") ? utf8FromUtf16(bytes.substr(2)) : bytes;
    if (startsWith(text, "\xEF\xBB\xBF"))
        text.erase(0, 3);
    const std::vector<std::string> lines = splitLines(text);
    size_t first = 0;
    while (first < lines.size() && lines[first].empty())
        ++first;
    if (first == lines.size() || (lines[first] != "Windows Registry Editor Version 5.00" && lines[first] != "REGEDIT4")) {
        std::fprintf(stderr, "reg: The file \"%s\" is not a valid registry file\n", file.c_str());
        return false;
    }
    std::string key;
    readRegistryLines(
        lines, first + 1,
        [&](const std::string& name) {
            key.clear();
            if (name[0] == '-') {
                store.deleteKey(normaliseKey(name.substr(1)));
                return false;
            }
            if (!validRoot(name))
                return false;
            key = normaliseKey(name);
            store.addKey(key);
            return true;
        },
        [&](const std::string& name, const std::string& data) {
            if (data == "-")
                store.unset(key, name);
            else
                store.set(key, name, data);
        });
    return true;
}

// ---- wine commands ---------------------------------------------------------

int regCommand(const std::vector<std::string>& args)
{
    const std::string prefix = prefixPath();
    Store store(prefix);
    const std::string op = args.size() > 1 ? lower(args[1]) : "";
    auto option = [&](const std::string& flag, std::string* value) {
        for (size_t i = 2; i < args.size(); ++i)
            if (lower(args[i]) == flag) {
                if (value)
                    *value = i + 1 < args.size() ? args[i + 1] : "";
                return true;
            }
        return false;
    };
    if (op == "import") {
        if (args.size() < 3) {
            std::fprintf(stderr, "reg: Invalid syntax\n");
            return 1;
        }
        if (!importFile(store, args[2]))
            return 1;
        store.save();
        return 0;
    }
    if (args.size() < 3) {
        std::fprintf(stderr, "reg: Invalid syntax\n");
        return 1;
    }
    const std::string key = normaliseKey(args[2]);
    if (!validRoot(key)) {
        std::fprintf(stderr, "reg: Invalid key name\n");
        return 1;
    }
    std::string name, type = "REG_SZ", data;
    const bool hasName = option("/v", &name);
    const bool defaultValue = option("/ve", nullptr);
    option("/t", &type);
    option("/d", &data);
    if (op == "add") {
        if (!hasName && !defaultValue) {
            store.addKey(key);
            store.save();
            return 0;
        }
        std::string stored;
        if (type == "REG_SZ") {
            stored = quoteRegString(data);
        } else if (type == "REG_EXPAND_SZ") {
            stored = "hex(2):" + hexList(utf16le(data) + std::string(2, '\0'));
        } else if (type == "REG_MULTI_SZ") {
            std::string joined;
            for (size_t i = 0; i < data.size(); ++i) {
                if (data.compare(i, 2, "\\0") == 0) {
                    joined += '\0';
                    ++i;
                } else {
                    joined += data[i];
                }
            }
            stored = "hex(7):" + hexList(utf16le(joined) + std::string(4, '\0'));
        } else if (type == "REG_DWORD") {
            char* end = nullptr;
            const unsigned long v = std::strtoul(data.c_str(), &end, 0);
            if (data.empty() || *end) {
                std::fprintf(stderr, "reg: Invalid value\n");
                return 1;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "dword:%08lx", v);
            stored = buf;
        } else if (type == "REG_BINARY") {
            std::string bytes;
            for (size_t i = 0; i + 1 < data.size(); i += 2)
                bytes += char(std::strtoul(data.substr(i, 2).c_str(), nullptr, 16));
            stored = "hex:" + hexList(bytes);
        } else {
            std::fprintf(stderr, "reg: Unsupported type\n");
            return 1;
        }
        store.set(key, defaultValue ? "" : name, stored);
        store.save();
        return 0;
    }
    if (op == "delete") {
        if (hasName || defaultValue) {
            if (!store.find(key, defaultValue ? "" : name))
                return 1;
            store.unset(key, defaultValue ? "" : name);
        } else {
            if (!store.hasKey(key))
                return 1;
            store.deleteKey(key);
        }
        store.save();
        return 0;
    }
    if (op == "query") {
        if (!store.hasKey(key)) {
            std::fprintf(stderr, "reg: Unable to find the specified registry key\n");
            return 1;
        }
        std::string out = "\r\n" + longRootName(args[2]) + "\r\n";
        bool any = false;
        for (const auto& v : store.values) {
            if (lower(v.key) != lower(key))
                continue;
            if ((hasName || defaultValue) && lower(v.name) != lower(defaultValue ? "" : name))
                continue;
            const auto [kind, text] = describe(v.data);
            out += "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " + kind + "    " + text + "\r\n";
            any = true;
        }
        if ((hasName || defaultValue) && !any) {
            std::fprintf(stderr, "reg: Unable to find the specified registry value\n");
            return 1;
        }
        writeAll(1, out + "\r\n");
        return 0;
    }
    std::fprintf(stderr, "reg: Invalid syntax\n");
    return 1;
}

bool isWindowsPath(const std::string& arg)
{
    return (arg.size() > 2 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' && arg[2] == '\\')
        || endsWith(lower(arg), ".exe");
}

int cannotFind(const std::string& windowsPath)
{
    std::string shown;
    for (char c : windowsPath)
        shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::fprintf(stderr, "wine: cannot find L\"%s\"\n", shown.c_str());
    return 53;
}

void waitForFile(const std::string& path)
{
    while (!exists(path))
        ::usleep(10000);
}

// The prefix's C# compiler.
int compileCommand(const std::vector<std::string>& args)
{
    if (!exists(unixPath(args[0])))
        return cannotFind(args[0]);
    std::string out, source;
    bool logo = true;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string a = lower(args[i]);
        if (startsWith(a, "/out:"))
            out = args[i].substr(5);
        else if (a == "/nologo")
            logo = false;
        else if (!startsWith(a, "/"))
            source = args[i];
    }
    if (logo)
        writeAll(1, "Microsoft (R) Visual C# Compiler version 4.8.9032.0\r\n");
    if (source.empty() || !exists(unixPath(source))) {
        writeAll(1, "error CS2001: Source file '" + source + "' could not be found.\r\n"
                    "warning CS2008: No source files specified.\r\n");
        return 1;
    }
    if (out.empty())
        out = source.substr(0, source.find_last_of('.')) + ".exe";
    if (!replaceFile(unixPath(out), "MZ fakewine csc: " + source + "\n")) {
        writeAll(1, "error CS0016: Could not write to output file '" + out + "'\r\n");
        return 1;
    }
    return 0;
}

// rundll32 dfshim.dll,ShOpenVerbApplication: the ClickOnce service, then the
// game, as the script's "clickOnce" object says.
int clickOnceCommand()
{
    const Json& c = g_script["clickOnce"];
    if (!c.has("service") || c["service"].truthy())
        spawnTagged("C:\\windows\\Microsoft.NET\\Framework64\\v4.0.30319\\dfsvc.exe", {}, c["serviceSeconds"].integer(-1));
    if (!c.has("game") || c["game"].truthy())
        spawnTagged("C:\\users\\" + loginName()
                        + "\\AppData\\Local\\Apps\\2.0\\QX1\\QX2\\mtgo..tion_0000000000000000_0003.0004_0000000000000000\\MTGO.exe",
                    {}, c["gameSeconds"].integer(-1), c["gameAfterMs"].integer(0));
    return 0;
}

// The confirmation tool, as the script's "autoInstall" object says.
int autoInstallCommand(const std::vector<std::string>& args)
{
    const std::string exe = unixPath(args[0]);
    if (!exists(exe))
        return cannotFind(args[0]);
    const Json& a = g_script["autoInstall"];
    const std::string progress = exe.substr(0, exe.find_last_of('/')) + "/progress.txt";
    std::vector<std::string> values{"100"};
    if (a.has("progress")) {
        values.clear();
        for (const Json& v : a["progress"].array)
            values.push_back(v.str());
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0 && a.has("stepMs"))
            ::usleep(useconds_t(a["stepMs"].integer() * 1000));
        replaceFile(progress, values[i]);   // as the tool does: never a half-written file
    }
    if (a.has("waitFor"))
        waitForFile(a["waitFor"].str());
    writeAll(1, a.has("stdout") ? a["stdout"].str() : std::string("MTGO is running\r\n"));
    return int(a["exit"].integer(0));
}

// A Unix path naming an executable script: the test's stand-in program.
bool isStandInScript(const std::string& path)
{
    if (path.empty() || path[0] != '/' || ::access(path.c_str(), X_OK) != 0)
        return false;
    std::ifstream in(path, std::ios::binary);
    char head[2] = {};
    in.read(head, 2);
    return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

long long ruleRunSeconds(const Json* rule)
{
    if (rule && rule->has("runSeconds"))
        return (*rule)["runSeconds"].integer(-1);
    return std::atoll(env(kRunSecondsVar, "-1").c_str());
}

// "start [/wait] [/unix] PROGRAM [ARGUMENTS]": a Windows program becomes a
// tagged process; after /unix, a Unix program (an absolute path that is
// not a Windows program) is run as it is, in a session of its own, as a
// Wine that hands such programs to the system would, and waited for. One
// that cannot be run (missing, not executable) is not started.
int startCommand(const std::vector<std::string>& args, const Json* rule)
{
    bool wait = false;
    bool unix = false;
    size_t i = 1;
    while (i < args.size() && !args[i].empty() && args[i][0] == '/') {
        const std::string flag = lower(args[i++]);
        if (flag == "/wait")
            wait = true;
        if (flag == "/unix" || flag == "/exec") {
            unix = flag == "/unix";
            break;
        }
    }
    if (i >= args.size())
        return 0;
    const std::vector<std::string> rest(args.begin() + long(i) + 1, args.end());
    const std::string& program = args[i];
    if (unix && !program.empty() && program[0] == '/' && !endsWith(lower(program), ".exe")) {
        struct stat st;
        if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "Application could not be started, or no application associated with the specified file.\n"
                                 "ShellExecuteEx failed: File not found.\n");
            return 1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            detachChild();
            execute(program, program, rest);
            std::_Exit(127);
        }
        // Waited for even without /wait, so that what it did is there when
        // the command returns: tests look for its trace, not for a time.
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 ? 0 : 1;
    }
    if (wait)
        becomeTagged(program, rest, ruleRunSeconds(rule));
    spawnTagged(program, rest, ruleRunSeconds(rule));
    return 0;
}

// A command line cut into words as Windows cuts it: blanks separate, double
// quotes group (and go).
std::vector<std::string> commandWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The message cmd prints for a failed file operation.
int cmdFailure(int error)
{
    const char* text = error == ENOENT || error == ENOTDIR ? "The system cannot find the path specified."
                       : error == EEXIST                 ? "A duplicate file name exists, or the file cannot be found."
                                                         : "Access denied.";
    std::fprintf(stderr, "%s\n", text);
    return 1;
}

// "cmd /c LINE": the builtins the launcher's commands use, on the real
// files: "echo TEXT> FILE" (and "echo TEXT"), "type FILE", "mkdir PATH"
// (with the folders above it), "ren PATH NEWNAME" and "start ...". A file is
// written as cmd writes it: opened in place (a link at its name is
// refused), created or emptied, the text and CR LF.
int cmdCommand(const std::vector<std::string>& args, const Json* rule)
{
    size_t i = 1;
    while (i < args.size() && lower(args[i]) != "/c" && lower(args[i]) != "/k")
        ++i;
    if (i >= args.size())
        return 0;
    std::string line;
    for (size_t k = i + 1; k < args.size(); ++k)
        line += (k > i + 1 ? " " : "") + args[k];
    line = trimmed(line);
    const std::vector<std::string> words = commandWords(line);
    if (words.empty())
        return 0;
    const std::string verb = lower(words[0]);
    if (verb == "echo") {
        std::string rest = line.substr(4);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        const size_t redirect = rest.find('>');
        if (redirect == std::string::npos)
            return writeAll(1, rest + "\r\n") ? 0 : 1;
        const std::vector<std::string> target = commandWords(rest.substr(redirect + 1));
        if (target.empty()) {
            std::fprintf(stderr, "The syntax of the command is incorrect.\n");
            return 1;
        }
        const int fd = ::open(unixPath(target[0]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return cmdFailure(errno);
        const bool written = writeAll(fd, rest.substr(0, redirect) + "\r\n");
        ::close(fd);
        return written ? 0 : 1;
    }
    if (verb == "type" && words.size() == 2) {
        bool ok = false;
        const std::string text = readAll(unixPath(words[1]), &ok);
        if (!ok) {
            std::fprintf(stderr, "File not found.\n");
            return 1;
        }
        return writeAll(1, text) ? 0 : 1;
    }
    if ((verb == "mkdir" || verb == "md") && words.size() == 2) {
        const std::string path = unixPath(words[1]);
        if (exists(path))
            return cmdFailure(EEXIST);
        for (size_t k = 1; k <= path.size(); ++k) {
            if (k < path.size() && path[k] != '/')
                continue;
            if (::mkdir(path.substr(0, k).c_str(), 0755) != 0 && errno != EEXIST)
                return cmdFailure(errno);
        }
        return 0;
    }
    if ((verb == "ren" || verb == "rename") && words.size() == 3) {
        const std::string from = unixPath(words[1]);
        if (words[2].find_first_of("\\/") != std::string::npos) {
            std::fprintf(stderr, "The syntax of the command is incorrect.\n");
            return 1;
        }
        const std::string to = from.substr(0, from.find_last_of('/') + 1) + words[2];
        if (exists(to))
            return cmdFailure(EEXIST);
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : cmdFailure(errno);
    }
    if (verb == "start")
        return startCommand(words, rule);
    std::fprintf(stderr, "Can't recognize '%s' as an internal or external command, or batch script.\n", words[0].c_str());
    return 1;
}

// The link helper's rules for an address it hands on: ASCII without blanks,
// control characters, backticks or double quotes, at most 2000
// characters, http or https, no user name before the host.
bool linkAcceptable(const std::string& text)
{
    if (text.empty() || text.size() > 2000)
        return false;
    for (unsigned char c : text)
        if (c <= ' ' || c > '~' || c == '`' || c == '"')
            return false;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    const std::string scheme = lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return false;
    size_t start = colon + 1;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\'))
        ++start;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#')
        ++end;
    return text.find('@', start) >= end;
}

// C:\mtgo-tools\LinkDoor.exe ADDRESS: the link helper of protected
// sessions. An address it hands on goes, as its whole text, into a new
// ".url" file in the folder "links" beside the program (written under a
// ".tmp" name first); anything else is dropped. Status 0 dropped into the
// folder, 1 refused, 2 the folder is missing or the file could not be made.
int linkDoorCommand(const std::vector<std::string>& args)
{
    const std::string exe = unixPath(args[0]);
    if (!exists(exe))
        return cannotFind(args[0]);
    if (args.size() != 2 || !linkAcceptable(args[1])) {
        std::fprintf(stderr, "LinkDoor: dropped (not a plain web address)\n");
        return 1;
    }
    const std::string folder = exe.substr(0, exe.find_last_of('/')) + "/links";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "LinkDoor: the links folder is missing or not writable\n");
        return 2;
    }
    // The arrival time in 100 ns ticks since the year 1, then a part of
    // this run alone.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned long long ticks = (static_cast<unsigned long long>(ts.tv_sec) + 62135596800ULL) * 10000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 100;
    char stem[64];
    std::snprintf(stem, sizeof stem, "%019llu-%08x%08lx", ticks, static_cast<unsigned>(::getpid()), static_cast<unsigned long>(ts.tv_nsec));
    const std::string staging = folder + "/" + stem + ".tmp";
    const std::string target = folder + "/" + stem + ".url";
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "LinkDoor: the links folder is missing or not writable\n");
        return 2;
    }
    const bool written = writeAll(fd, args[1]) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || exists(target) || ::rename(staging.c_str(), target.c_str()) != 0) {
        ::unlink(staging.c_str());
        std::fprintf(stderr, "LinkDoor: the links folder is missing or not writable\n");
        return 2;
    }
    return 0;
}

int wineCommand(const std::vector<std::string>& args, const Json* rule);

// rundll32 url.dll,FileProtocolHandler ADDRESS: the address goes to the
// open command the registry names for its scheme (the default value of
// HKCR\<scheme>\shell\open\command, "%1" standing for the address). Wine's browser bridge
// hands nothing on here: the stand-in never opens a browser.
int openAddress(const std::string& address, const Json* rule)
{
    const size_t colon = address.find(':');
    Store store(prefixPath());
    const Store::Value* v = colon == std::string::npos || colon == 0
        ? nullptr
        : store.find("HKEY_LOCAL_MACHINE\\Software\\Classes\\" + address.substr(0, colon) + "\\shell\\open\\command", "");
    std::vector<std::string> words = v ? commandWords(describe(v->data).second) : std::vector<std::string>{};
    if (words.empty()) {
        std::fprintf(stderr, "rundll32: no program is associated with this address\n");
        return 1;
    }
    for (std::string& w : words)
        for (size_t at; (at = w.find("%1")) != std::string::npos;)
            w.replace(at, 2, address);
    const std::string program = lower(windowsBaseName(words[0]));
    if (program == "winebrowser.exe" || program == "winebrowser")
        return 0;
    return wineCommand(words, rule);
}

int wineCommand(const std::vector<std::string>& args, const Json* rule)
{
    const std::string prefix = prefixPath();
    const bool autoInit = !g_script.has("autoInit") || g_script["autoInit"].truthy();
    if (args.empty()) {
        std::fprintf(stderr, "Usage: wine PROGRAM [ARGUMENTS...]\n");
        return 1;
    }
    const std::string command = lower(baseName(args[0]));
    if (command == "wineboot" || command == "wineboot.exe") {
        initPrefix(prefix);
        return 0;
    }
    if (autoInit)
        initPrefix(prefix);
    if (command == "reg" || command == "reg.exe")
        return regCommand(args);
    if (command == "regedit" || command == "regedit.exe") {
        std::string file;
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i][0] != '/' && args[i][0] != '-')
                file = args[i];
        Store store(prefix);
        if (file.empty() || !importFile(store, file))
            return 1;
        store.save();
        return 0;
    }
    if (command == "winecfg" || command == "winecfg.exe") {
        for (size_t i = 1; i + 1 < args.size(); ++i)
            if (args[i] == "-v" || args[i] == "/v") {
                Store store(prefix);
                store.set("HKEY_CURRENT_USER\\Software\\Wine", "Version", quoteRegString(args[i + 1]));
                store.save();
            }
        return 0;
    }
    if (endsWith(lower(args[0]), "ngen.exe")) {
        writeAll(1, "Microsoft (R) CLR Native Image Generator - Version 4.8.9032.0\r\n"
                    "1>    Compiling assembly System.Xaml, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089 (CLR v4.0.30319) ...\r\n"
                    "Installed native image for assembly C:\\windows\\Microsoft.NET\\WPF\\PresentationFramework.dll\r\n");
        return 0;
    }
    const std::string program = lower(windowsBaseName(args[0]));
    if (program == "csc.exe")
        return compileCommand(args);
    if (program == "rundll32.exe" && args.size() > 1 && lower(args[1]) == "dfshim.dll,shopenverbapplication")
        return clickOnceCommand();
    if (program == "autoinstall.exe")
        return autoInstallCommand(args);
    if (isStandInScript(args[0])) {
        execute(args[0], args[0], std::vector<std::string>(args.begin() + 1, args.end()));
        std::fprintf(stderr, "fakewine: cannot run %s: %s\n", args[0].c_str(), std::strerror(errno));
        return 126;
    }
    if (command == "start" || command == "start.exe")
        return startCommand(args, rule);
    if (command == "cmd" || command == "cmd.exe")
        return cmdCommand(args, rule);
    if (program == "linkdoor.exe")
        return linkDoorCommand(args);
    if ((program == "rundll32.exe" || program == "rundll32") && args.size() > 2 && lower(args[1]) == "url.dll,fileprotocolhandler")
        return openAddress(args[2], rule);
    if (isWindowsPath(args[0]))
        becomeTagged(args[0], std::vector<std::string>(args.begin() + 1, args.end()), ruleRunSeconds(rule));
    return 0;
}

int wineserverCommand(const std::vector<std::string>& args)
{
    const std::string prefix = prefixPath();
    for (const auto& a : args) {
        if (startsWith(a, "-k")) {
            const std::vector<pid_t> pids = liveTagged(prefix);
            if (pids.empty())
                return 1;
            const int sig = a.size() > 2 ? std::atoi(a.c_str() + 2) : SIGKILL;
            for (pid_t pid : pids)
                ::kill(pid, sig ? sig : SIGKILL);
            return 0;
        }
        if (a == "-w") {
            while (!liveTagged(prefix).empty())
                ::usleep(20000);
            return 0;
        }
    }
    return 0;
}

// ---- script ---------------------------------------------------------------

int bumpCount(size_t rule)
{
    const std::string path = env("CORVELLE_FAKEWINE_RECORD", g_selfDir + "/fakewine-record.jsonl") + ".counts";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    ::flock(fd, LOCK_EX);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    std::vector<int> counts;
    std::istringstream in(text);
    for (int c; in >> c;)
        counts.push_back(c);
    if (counts.size() <= rule)
        counts.resize(rule + 1, 0);
    const int value = ++counts[rule];
    std::string out;
    for (int c : counts)
        out += std::to_string(c) + "\n";
    ::ftruncate(fd, 0);
    ::pwrite(fd, out.data(), out.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return value;
}

const Json* matchRule(const std::vector<std::string>& args)
{
    const Json& rules = g_script["rules"];
    for (size_t r = 0; r < rules.array.size(); ++r) {
        const Json& rule = rules.array[r];
        if (rule.has("program") && rule["program"].str() != g_role)
            continue;
        const Json& head = rule["args"];
        bool ok = head.array.size() <= args.size();
        for (size_t i = 0; ok && i < head.array.size(); ++i)
            ok = lower(head.array[i].str()) == lower(args[i]);
        if (ok && rule.has("contains")) {
            const std::string text = rule["contains"].str();
            ok = std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(text) != std::string::npos; });
        }
        if (!ok)
            continue;
        const int count = bumpCount(r);
        if (rule.has("occurrence") && rule["occurrence"].integer() != count)
            continue;
        return &rule;
    }
    return nullptr;
}

void removeTree(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(dir))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    removeTree(path + "/" + e->d_name);
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Applies a rule's effects; returns the status to end with, or -1 to go on
// (with args replaced when the rule says so).
int applyRule(const Json& rule, std::vector<std::string>& args)
{
    if (rule.has("stdout"))
        writeAll(1, rule["stdout"].str());
    if (rule.has("stderr"))
        writeAll(2, rule["stderr"].str());
    if (rule.has("background")) {
        const long long seconds = rule["background"].integer(30);
        if (::fork() == 0) {
            ::setsid();
            ::sleep(unsigned(seconds));
            std::_Exit(0);
        }
    }
    for (const Json& path : rule["spawn"].array)
        spawnTagged(path.str(), {}, ruleRunSeconds(&rule));
    if (rule.has("remove"))
        removeTree(prefixPath() + "/" + rule["remove"].str());
    if (rule.has("waitFor"))
        waitForFile(rule["waitFor"].str());
    if (rule.has("sleepMs"))
        ::usleep(useconds_t(rule["sleepMs"].integer() * 1000));
    if (rule["hang"].truthy())
        for (;;)
            ::pause();
    if (rule.has("become"))
        becomeTagged(rule["become"].str(), {}, ruleRunSeconds(&rule));
    if (rule.has("exit"))
        return int(rule["exit"].integer());
    if (rule.has("replaceArgs")) {
        args.clear();
        for (const Json& a : rule["replaceArgs"].array)
            args.push_back(a.str());
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    g_self = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
    g_selfDir = g_self.substr(0, g_self.find_last_of('/'));

    if (!env(kTaggedVar).empty()) {
        g_role = env("CORVELLE_FAKEWINE_ROLE", "wine");
        ::unsetenv("CORVELLE_FAKEWINE_ROLE");
        runTagged();
    }

    g_role = baseName(argv[0]);
    record(argc, argv);

    const std::string scriptPath = env("CORVELLE_FAKEWINE_SCRIPT", g_selfDir + "/fakewine-script.json");
    bool haveScript = false;
    const std::string scriptText = readAll(scriptPath, &haveScript);
    if (haveScript) {
        try {
            g_script = fakewine::parseJson(scriptText);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fakewine: %s: %s\n", scriptPath.c_str(), e.what());
            return 125;
        }
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    const Json* rule = matchRule(args);
    if (rule) {
        const int status = applyRule(*rule, args);
        if (status >= 0)
            return status;
    }
    if (const std::string real = g_script["passthrough"][g_role].str(); !real.empty()) {
        execute(real, real, args);
        std::fprintf(stderr, "fakewine: cannot run %s: %s\n", real.c_str(), std::strerror(errno));
        return 126;
    }
    if (g_role == "wineserver")
        return wineserverCommand(args);
    return wineCommand(args, rule);
}
