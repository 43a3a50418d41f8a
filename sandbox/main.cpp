// sandbox-exec: runs a command inside a sandbox described by a profile.
//
//   sandbox-exec -f PROFILE [-D KEY=value]... [--] COMMAND [ARGUMENT]...
//   sandbox-exec --check
//
// The profile (its format: Profile.h, README.md) says which folders the
// command sees, which of them it may write and which programs it may run.
// The sandbox is a mount namespace made by bubblewrap (/usr/bin/bwrap) whose
// root is an empty folder holding only what the profile names, plus
// Landlock rules (where the kernel has Landlock) that refuse, whatever path
// is taken, every write outside the writable folders and every program
// outside the exec folders. The command runs in a session of its own and
// keeps running when the program that started it ends.
//
// A profile that cannot be read, a rule the program does not know, a
// parameter the profile names but the command line does not give, or a Wine
// server folder that is not a real folder of ours with mode 0700 stops the
// program with a message on standard error and status 125 before anything
// runs. --check starts an empty sandbox and reports whether it could, and
// which Landlock ABI is in force.
//
// The runs with the same Wine server folder form a session and share one
// PID namespace, held by the session's keeper ("--keeper", Session.h); a run
// without one gets a PID namespace of its own.
//
// Inside the namespace bubblewrap starts this program again ("--enter"),
// which puts the Landlock rules in force and then runs the command. Where
// the profile gives the display and DISPLAY is set, it first starts the X
// display's proxy ("--x11-proxy", Display.h); where the profile keeps names
// writable in a read-only folder (writable-names), the helper that serves
// that rule ("--supervise", NameRule.h).

#include "sandbox/Detached.h"
#include "sandbox/Display.h"
#include "sandbox/Landlock.h"
#include "sandbox/NameRule.h"
#include "sandbox/Profile.h"
#include "sandbox/Session.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace sandbox;

constexpr int kOwnFailure = 125;
constexpr char kBwrap[] = "/usr/bin/bwrap";
// Where this program stands inside the sandbox, for the second stage.
constexpr char kInside[] = "/.sandbox-exec";
constexpr size_t kMaxProfileSize = 64 * 1024;

struct Failure {
    std::string message;
};

[[noreturn]] void stop(const std::string& message)
{
    throw Failure{message};
}

// A message stays one line whatever the paths and values in it hold: line
// breaks and other control characters are written as escapes.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

int depth(const std::string& path)
{
    return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string resolved(const std::string& path)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string out(r);
    std::free(r);
    return out;
}

std::string octal(mode_t mode)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

bool within(const std::string& path, const std::string& folder)
{
    return folder == "/" || path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                               path[folder.size()] == '/');
}

// A folder Wine's server uses: a real folder (not a link), owned by us,
// mode 0700. Made with mode 0700 when missing.
void checkServerFolder(const std::string& path, bool create)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            stop("the Wine server folder " + path + " cannot be read: " + std::strerror(errno));
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            stop("the Wine server folder " + path + " cannot be made: " + std::strerror(errno));
        if (::lstat(path.c_str(), &st) != 0)
            stop("the Wine server folder " + path + " cannot be read: " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        stop("the Wine server folder " + path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        stop("the Wine server folder " + path + " is not a folder");
    if (st.st_uid != ::getuid())
        stop("the Wine server folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to us");
    if ((st.st_mode & 07777) != 0700)
        stop("the Wine server folder " + path + " has mode " + octal(st.st_mode) + ", not 0700");
}

// Everything bubblewrap is to do, and the Landlock rules of the second stage.
struct Plan {
    struct Step {
        int depth;
        std::vector<std::string> args;
    };
    std::vector<Step> steps;
    std::set<std::string> seen;
    std::vector<landlock::PathRule> rules;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset;
    // display: the X display is asked for (DISPLAY is set), and what the
    // second stage needs to serve it.
    bool x11 = false;
    std::vector<std::string> x11Args;
    // writable-names: a read-only folder and the endings kept writable in it.
    std::vector<std::pair<std::string, std::vector<std::string>>> names;
    // The Wine server folder, which names the session; empty without one.
    std::string session;
    bool shm = false;

    void add(const std::string& dest, std::vector<std::string> args)
    {
        std::string key;
        for (const auto& a : args)
            key += a + '\n';
        if (seen.insert(key).second)
            steps.push_back({depth(dest), std::move(args)});
    }
    void bind(const char* how, const std::string& source, const std::string& dest) { add(dest, {how, source, dest}); }
    void folder0700(const std::string& dest) { add(dest, {"--perms", "0700", "--dir", dest}); }
    void allow(uint32_t access, const std::string& path) { rules.push_back({access, path}); }

    // bubblewrap's arguments, parents before what lies inside them.
    std::vector<std::string> mountArgs()
    {
        std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.depth < b.depth; });
        std::vector<std::string> out;
        for (const Step& s : steps)
            out.insert(out.end(), s.args.begin(), s.args.end());
        return out;
    }
};

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

void addSocket(Plan& plan, const std::string& path)
{
    if (!path.empty() && path[0] == '/' && exists(path))
        plan.bind("--ro-bind", path, path);
}

void addDisplay(Plan& plan)
{
    plan.x11 = !env("DISPLAY").empty();
    const std::string wayland = env("WAYLAND_DISPLAY");
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!wayland.empty())
        addSocket(plan, wayland[0] == '/' ? wayland : runtime.empty() ? std::string() : runtime + "/" + wayland);
}

// The X display (Display.h): a socket of the sandbox's own under a display
// number no server here uses, served by the proxy that the second stage
// starts, and nothing of the user's authorization. When the display cannot
// be served so, the command runs without one.
void addX11(Plan& plan)
{
    plan.unset.emplace_back("XAUTHORITY");
    std::string why;
    const std::optional<display::X11> x = display::prepare(env("DISPLAY"), why);
    // The cookie waits in a pipe that only the proxy reads; the server's
    // socket file goes in as a handle, not as a path of the sandbox.
    int secret[2] = {-1, -1};
    if (x && ::pipe(secret) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
    } else if (x) {
        if (::write(secret[1], x->cookie.data(), x->cookie.size()) != static_cast<ssize_t>(x->cookie.size())) {
            why = std::string("pipe: ") + std::strerror(errno);
            ::close(secret[0]);
            secret[0] = -1;
        }
        ::close(secret[1]);
    }
    if (!x || secret[0] < 0) {
        std::fprintf(stderr, "sandbox-exec: no X display in the sandbox: %s\n", oneLine(why).c_str());
        plan.unset.emplace_back("DISPLAY");
        return;
    }
    const int server = x->socketPath.empty() ? -1 : ::open(x->socketPath.c_str(), O_PATH | O_NOFOLLOW);
    plan.add("/tmp/.X11-unix", {"--tmpfs", "/tmp/.X11-unix"});
    plan.environment.emplace_back("DISPLAY", ":" + std::to_string(x->inside) + x->screen);
    plan.x11Args = {"--x11", std::to_string(x->inside), std::to_string(secret[0]), std::to_string(server),
                    x->abstractName.empty() ? "-" : x->abstractName};
}

// The session's table of X connections, opened for the proxy: a plain file
// of ours with one name, never through a link; -1 when it cannot be had so
// (the proxy then counts its own connections alone).
int displayTable(const std::string& sessionFolder)
{
    const std::string path = sessionFolder + "/display";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void addSound(Plan& plan)
{
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/') {
        addSocket(plan, runtime + "/pulse/native");
        addSocket(plan, runtime + "/pipewire-0");
    }
    std::string pulse = env("PULSE_SERVER");
    if (pulse.compare(0, 5, "unix:") == 0)
        pulse = pulse.substr(5);
    addSocket(plan, pulse);
}

// The writable folder of the plan that holds path most closely.
std::string writableHolder(const std::vector<Rule>& rules, const std::string& path)
{
    std::string best;
    for (const Rule& r : rules) {
        if (r.kind != RuleKind::write && r.kind != RuleKind::privateDir)
            continue;
        for (const std::string& w : r.paths) {
            if (w != path && within(path, w) && w.size() > best.size())
                best = w;
        }
    }
    return best;
}

void addPath(Plan& plan, RuleKind kind, const std::string& path)
{
    // A link (such as /lib on a merged /usr) is made again as the same link;
    // the folder it leads to is bound where it really is.
    if (isLink(path)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        const std::string real = resolved(path);
        if (n <= 0 || real.empty())
            stop(path + " cannot be resolved");
        plan.add(path, {"--symlink", std::string(target, static_cast<size_t>(n)), path});
        addPath(plan, kind, real);
        return;
    }
    switch (kind) {
    case RuleKind::read:
        plan.bind("--ro-bind", path, path);
        plan.allow(landlock::readAccess, path);
        break;
    case RuleKind::exec:
        plan.bind("--ro-bind", path, path);
        plan.allow(landlock::readAccess | landlock::execAccess, path);
        break;
    case RuleKind::write:
        plan.bind("--bind", path, path);
        plan.allow(landlock::writeAccess, path);
        break;
    case RuleKind::device:
        plan.bind("--dev-bind", path, path);
        plan.allow(landlock::deviceAccess, path);
        break;
    default:
        break;
    }
}

Plan makePlan(const std::vector<Rule>& rules)
{
    // First every check, so that nothing is made when one fails.
    for (const Rule& r : rules) {
        for (const std::string& p : r.paths) {
            const std::string where = "line " + std::to_string(r.line) + ": ";
            switch (r.kind) {
            case RuleKind::read:
            case RuleKind::exec:
            case RuleKind::write:
            case RuleKind::device:
                if (!r.optional && !exists(p))
                    stop(where + p + " does not exist");
                break;
            case RuleKind::readOnly: {
                const std::string holder = writableHolder(rules, p);
                if (holder.empty())
                    stop(where + p + " is not inside a writable folder");
                // Every part below the writable folder must be what it says:
                // a link would make a different place read-only.
                for (std::string part = p; part != holder; part = parentOf(part)) {
                    if (isLink(part))
                        stop(where + part + " is a symbolic link");
                }
                break;
            }
            case RuleKind::writableNames:
                if (std::none_of(rules.begin(), rules.end(), [&](const Rule& o) {
                        return o.kind == RuleKind::readOnly && std::find(o.paths.begin(), o.paths.end(), p) != o.paths.end();
                    }))
                    stop(where + p + " is not a readonly place");
                break;
            case RuleKind::wineServer:
                // The server folder and its parent; of the second path
                // (where the folder is also seen, a mount point of ours) only
                // the parent.
                if (exists(parentOf(p)))
                    checkServerFolder(parentOf(p), false);
                if (p == r.paths[0] && exists(p))
                    checkServerFolder(p, false);
                break;
            default:
                break;
            }
        }
    }

    Plan plan;
    for (const Rule& r : rules) {
        switch (r.kind) {
        case RuleKind::proc:
            plan.add("/proc", {"--proc", "/proc"});
            plan.allow(landlock::readAccess, "/proc");
            break;
        case RuleKind::dev:
            plan.add("/dev", {"--dev", "/dev"});
            plan.allow(landlock::deviceAccess, "/dev");
            break;
        case RuleKind::privateDir:
            plan.add(r.paths[0], {"--tmpfs", r.paths[0]});
            plan.allow(landlock::writeAccess, r.paths[0]);
            break;
        case RuleKind::read:
        case RuleKind::exec:
        case RuleKind::write:
        case RuleKind::device:
            for (const std::string& p : r.paths) {
                if (exists(p))
                    addPath(plan, r.kind, p);
            }
            break;
        case RuleKind::readOnly:
            for (const std::string& p : r.paths) {
                const std::string holder = writableHolder(rules, p);
                if (!exists(p)) {
                    std::vector<std::string> missing;
                    for (std::string part = p; part != holder && !exists(part); part = parentOf(part))
                        missing.push_back(part);
                    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
                            stop("line " + std::to_string(r.line) + ": " + *it + " cannot be made: " + std::strerror(errno));
                    }
                }
                // The folders between the writable one and p become mount
                // points of their own, which cannot be renamed or removed.
                for (std::string part = parentOf(p); part != holder && within(part, holder); part = parentOf(part))
                    plan.bind("--bind", part, part);
                plan.bind("--ro-bind", p, p);
            }
            break;
        case RuleKind::writableNames:
            for (const std::string& p : r.paths)
                plan.names.emplace_back(p, r.endings);
            break;
        case RuleKind::wineServer: {
            const std::string& server = r.paths[0];
            if (plan.session.empty())
                plan.session = server;
            checkServerFolder(parentOf(server), true);
            checkServerFolder(server, true);
            plan.folder0700(parentOf(server));
            plan.bind("--bind", server, server);
            plan.allow(landlock::writeAccess, server);
            if (r.paths.size() > 1 && r.paths[1] != server) {
                // The same folder where Wine inside looks for it. Its parent
                // must be private to us as well: made (mode 0700) where it
                // lies in a real folder, inside the sandbox otherwise.
                const std::string& alias = r.paths[1];
                const std::string aliasParent = parentOf(alias);
                if (exists(parentOf(aliasParent))) {
                    if (!exists(aliasParent) && ::mkdir(aliasParent.c_str(), 0700) != 0 && errno != EEXIST)
                        stop(aliasParent + " cannot be made: " + std::strerror(errno));
                    checkServerFolder(aliasParent, false);
                }
                plan.folder0700(aliasParent);
                plan.bind("--bind", server, alias);
                plan.allow(landlock::writeAccess, alias);
            }
            break;
        }
        case RuleKind::display:
            addDisplay(plan);
            break;
        case RuleKind::sound:
            addSound(plan);
            break;
        case RuleKind::shm:
            plan.shm = true;
            break;
        }
    }
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime[0] == '/')
        plan.folder0700(runtime);
    return plan;
}

// A path with "." parts taken out and ".." parts taken back, as written.
std::string lexical(const std::string& path)
{
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& p : parts)
        out += '/' + p;
    return out.empty() ? "/" : out;
}

// Whether path leads to a file inside the sandbox the plan makes: the
// sandbox's root is empty, so each part of the path must lie in something
// the plan binds, and a link met on the way is followed as the kernel
// inside would follow it.
bool visibleInside(const Plan& plan, std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::vector<std::string> parts;
        {
            std::stringstream in(path);
            std::string part;
            while (std::getline(in, part, '/')) {
                if (!part.empty())
                    parts.push_back(part);
            }
        }
        std::string cur;
        bool restarted = false;
        for (size_t k = 0; k < parts.size() && !restarted; ++k) {
            cur += '/' + parts[k];
            std::string rest;
            for (size_t j = k + 1; j < parts.size(); ++j)
                rest += '/' + parts[j];
            // The deepest step of the plan that holds cur decides what it is.
            const Plan::Step* holder = nullptr;
            std::string dest;
            for (const Plan::Step& step : plan.steps) {
                const std::string& d = step.args.back();
                if (within(cur, d) && (!holder || d.size() > dest.size())) {
                    holder = &step;
                    dest = d;
                }
            }
            if (!holder) {
                // A folder bubblewrap makes on the way to something deeper.
                if (std::any_of(plan.steps.begin(), plan.steps.end(), [&](const Plan::Step& st) { return within(st.args.back(), cur); }))
                    continue;
                return false;
            }
            const std::string& how = holder->args[0];
            std::string target;
            if (how == "--symlink") {
                if (dest != cur)
                    return false;
                target = holder->args[1];
            } else if (how == "--bind" || how == "--ro-bind" || how == "--dev-bind") {
                const std::string host = holder->args[1] + cur.substr(dest.size());
                struct stat st {};
                if (::lstat(host.c_str(), &st) != 0)
                    return false;
                if (!S_ISLNK(st.st_mode))
                    continue;
                char buf[PATH_MAX];
                const ssize_t n = ::readlink(host.c_str(), buf, sizeof buf - 1);
                if (n <= 0)
                    return false;
                target.assign(buf, static_cast<size_t>(n));
            } else {
                // Made empty inside (a tmpfs, /proc, /dev, a folder).
                if (dest != cur || k + 1 < parts.size())
                    return false;
                continue;
            }
            path = lexical((target[0] == '/' ? target : parentOf(cur) + '/' + target) + rest);
            restarted = true;
        }
        if (!restarted)
            return true;
    }
    return false;
}

// The loader this program names in its own file (PT_INTERP), empty when none.
std::string ownLoader(const std::string& self)
{
    std::ifstream in(self, std::ios::binary);
    Elf64_Ehdr eh {};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    for (unsigned k = 0; k < eh.e_phnum; ++k) {
        Elf64_Phdr ph {};
        in.seekg(static_cast<std::streamoff>(eh.e_phoff + k * static_cast<uint64_t>(eh.e_phentsize)));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph))
            return {};
        if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > PATH_MAX)
            continue;
        std::string interp(ph.p_filesz, '\0');
        in.seekg(static_cast<std::streamoff>(ph.p_offset));
        if (!in.read(interp.data(), static_cast<std::streamsize>(interp.size())))
            return {};
        return interp.c_str();
    }
    return {};
}

// This program runs again inside the sandbox (the second stage) before any
// command: a profile that leaves out its loader or its libraries could
// never start anything. Said here, before anything runs, rather than by
// bubblewrap's failed start.
void checkRunnable(const Plan& plan, const std::string& self)
{
    std::vector<std::string> needed;
    const std::string loader = ownLoader(self);
    if (!loader.empty())
        needed.push_back(loader);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string file = line.substr(slash);
        if (file != self && file.find(".so") != std::string::npos &&
            std::find(needed.begin(), needed.end(), file) == needed.end())
            needed.push_back(file);
    }
    for (const std::string& file : needed) {
        if (!visibleInside(plan, file))
            stop("the profile leaves out " + file + ", which sandbox-exec needs to start inside (the system's libraries and their loader)");
    }
}

std::string readProfile(const std::string& path)
{
    // Without waiting: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        stop("cannot read the profile " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxProfileSize) {
        ::close(fd);
        stop("cannot read the profile " + path + ": not a file of at most 64 KiB");
    }
    ::fcntl(fd, F_SETFL, 0);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            stop("cannot read the profile " + path + ": " + std::strerror(e));
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return text;
}

std::string selfPath()
{
    const std::string self = resolved("/proc/self/exe");
    if (self.empty())
        stop("cannot find this program's own file");
    return self;
}

// Waits until bubblewrap has said (on its information descriptor) that the
// command's process stands, or has ended.
void awaitStart(int info)
{
    std::string text;
    while (text.find('}') == std::string::npos) {
        pollfd p{info, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(info, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Runs the command under bubblewrap. Without a session the command gets a
// PID namespace of its own, and this program becomes bubblewrap; in a
// session it joins the session's, and this program stays as bubblewrap's
// parent until the command's process stands in the namespace (holding the
// session's lock until then), then passes on its status.
[[noreturn]] void runBwrap(Plan& plan, const std::vector<std::string>& inside, std::optional<session::Joined> joined = std::nullopt)
{
    std::vector<std::string> args{kBwrap, "--new-session"};
    // bubblewrap started by root keeps every capability unless told.
    if (::geteuid() == 0) {
        args.push_back("--cap-drop");
        args.push_back("ALL");
    }
    int info[2] = {-1, -1};
    if (joined) {
        args.insert(args.end(), joined->args.begin(), joined->args.end());
        if (::pipe2(info, O_CLOEXEC) != 0)
            stop(std::string("pipe: ") + std::strerror(errno));
        // Not closed on exec: bubblewrap writes to it.
        const int writer = ::fcntl(info[1], F_DUPFD, 3);
        ::close(info[1]);
        info[1] = writer;
        if (writer < 0)
            stop(std::string("pipe: ") + std::strerror(errno));
        args.insert(args.end(), {"--info-fd", std::to_string(writer)});
    } else {
        args.push_back("--unshare-pid");
    }
    const std::vector<std::string> mounts = plan.mountArgs();
    args.insert(args.end(), mounts.begin(), mounts.end());
    args.insert(args.end(), {"--ro-bind", selfPath(), kInside, "--", kInside, "--enter"});
    for (const auto& rule : plan.rules)
        args.insert(args.end(), {"--rule", std::to_string(rule.access), rule.path});
    // The folders of writable-names, opened here, where they are writable;
    // the handles pass through bubblewrap to the helper inside. Without a
    // Landlock that keeps the command away from the helper, the folders
    // stay read-only as a whole.
    if (!plan.names.empty() && landlock::abi() >= names::kMinimumAbi) {
        for (const auto& [path, endings] : plan.names) {
            const int opened = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
            // Above the standard streams, which the helper points elsewhere.
            const int fd = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD, 3);
            if (fd < 0)
                stop(path + " cannot be opened: " + std::strerror(errno));
            if (opened != fd)
                ::close(opened);
            std::string joined;
            for (const std::string& e : endings)
                joined += (joined.empty() ? "" : "/") + e;
            args.insert(args.end(), {"--names", std::to_string(fd), joined});
        }
    }
    args.insert(args.end(), plan.x11Args.begin(), plan.x11Args.end());
    args.insert(args.end(), inside.begin(), inside.end());

    for (const std::string& key : plan.unset)
        ::unsetenv(key.c_str());
    for (const auto& [key, value] : plan.environment)
        ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!joined) {
        ::execv(kBwrap, argv.data());
        stop(std::string("cannot start ") + kBwrap + ": " + std::strerror(errno));
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(kBwrap, argv.data());
        std::fprintf(stderr, "sandbox-exec: cannot start %s: %s\n", kBwrap, std::strerror(errno));
        ::_exit(kOwnFailure);
    }
    if (child < 0)
        stop(std::string("fork: ") + std::strerror(errno));
    ::close(info[1]);
    for (size_t k = 0; k + 1 < joined->args.size(); k += 2)
        ::close(std::atoi(joined->args[k + 1].c_str()));
    awaitStart(info[0]);
    ::close(info[0]);
    ::close(joined->lock);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            std::exit(kOwnFailure);
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Second stage, inside the namespace: the Landlock rules, then the command.
int enter(int argc, char** argv)
{
    std::vector<landlock::PathRule> rules;
    std::vector<names::Handle> handles;
    // --x11 NUMBER SECRET SERVER NAME (addX11)
    std::vector<std::string> x11;
    int i = 2;
    bool check = false;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rule" && i + 2 < argc) {
            rules.push_back({static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)), argv[i + 2]});
            i += 2;
        } else if (a == "--names" && i + 2 < argc) {
            handles.push_back({std::atoi(argv[i + 1]), argv[i + 2]});
            i += 2;
        } else if (a == "--x11" && i + 5 < argc) {
            x11.assign(argv + i + 1, argv + i + 6);
            i += 5;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--") {
            ++i;
            break;
        } else {
            std::fprintf(stderr, "sandbox-exec: unexpected argument inside the sandbox: %s\n", a.c_str());
            return kOwnFailure;
        }
    }
    // Never run the command with less confinement than the kernel offers.
    auto refuse = [](const std::string& error) {
        std::fprintf(stderr, "sandbox-exec: %s\n", error.c_str());
        return 126;
    };
    const int abi = landlock::abi();
    // The display's proxy first, in a Landlock layer of its own without the
    // abstract socket scope (it reaches the X server's abstract socket);
    // every later layer, the command's among them, lies below it, so the
    // command cannot look into the proxy.
    if (!x11.empty()) {
        std::string error;
        const int listener = display::listen(std::atoi(x11[0].c_str()), error);
        std::vector<landlock::PathRule> proxyRules = rules;
        proxyRules.push_back({landlock::readAccess | landlock::execAccess, kInside});
        if (listener >= 0 && abi > 0)
            error = landlock::restrictSelf(proxyRules, false);
        if (listener >= 0 && error.empty() &&
            !detached::start(kInside, {kInside, "--x11-proxy", std::to_string(listener), x11[1], x11[2], x11[3], x11[4]}))
            error = "cannot start the display's proxy";
        if (!error.empty())
            std::fprintf(stderr, "sandbox-exec: no X display in the sandbox: %s\n", error.c_str());
        // Its socket, cookie and server handle are the proxy's alone.
        for (const int fd : {listener, std::atoi(x11[1].c_str()), std::atoi(x11[2].c_str()), std::atoi(x11[4].c_str())}) {
            if (fd > 2)
                ::close(fd);
        }
    }
    // The helper of writable-names gets the first of two Landlock layers
    // (the profile's rules and the right to run this program again), the
    // command both: the helper may look into the command's processes, the
    // command not into the helper's.
    int helper = -1;
    if (!handles.empty() && abi >= names::kMinimumAbi) {
        std::vector<landlock::PathRule> helperRules = rules;
        helperRules.push_back({landlock::readAccess | landlock::execAccess, kInside});
        std::string error = landlock::restrictSelf(helperRules);
        if (error.empty())
            helper = names::startHelper(kInside, handles, error);
        if (helper < 0)
            return refuse(error);
    }
    if (abi > 0) {
        const std::string error = landlock::restrictSelf(rules);
        if (!error.empty())
            return refuse(error);
    }
    if (helper >= 0) {
        const std::string error = names::handOver(helper);
        if (!error.empty())
            return refuse(error);
    }
    // The folders' writable handles are the helper's alone.
    for (const names::Handle& h : handles)
        ::close(h.fd);
    if (check) {
        if (abi > 0)
            std::printf("sandbox-exec: the sandbox starts here; Landlock ABI %d in force\n", abi);
        else
            std::printf("sandbox-exec: the sandbox starts here; %s (folders only)\n", landlock::absence().c_str());
        return 0;
    }
    if (i >= argc) {
        std::fprintf(stderr, "sandbox-exec: no command\n");
        return kOwnFailure;
    }
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "sandbox-exec: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

// What --check builds: enough to start this program.
constexpr char kCheckProfile[] = R"(proc
dev
read? /etc
exec? /usr/lib
exec? /usr/lib64
exec? /lib
exec? /lib64
)";

// What the session's keeper needs: this program's libraries and its /proc.
// No /dev: bubblewrap, started without privileges, would then make a second
// user namespace below the one that owns the PID namespace, which the
// session's runs could not join.
constexpr char kKeeperProfile[] = R"(proc
read? /etc
exec? /usr/lib
exec? /usr/lib64
exec? /lib
exec? /lib64
)";

int usage()
{
    std::fprintf(stderr, "usage: sandbox-exec -f PROFILE [-D KEY=value]... [--] COMMAND [ARGUMENT]...\n"
                         "       sandbox-exec --check\n");
    return kOwnFailure;
}

int run(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--enter") == 0)
        return enter(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--supervise") == 0)
        return names::supervise(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--x11-proxy") == 0)
        return display::proxy(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--keeper") == 0)
        return session::keeper(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        Plan plan = makePlan(parseProfile(kCheckProfile, {}));
        runBwrap(plan, {"--check"});
    }

    std::string profile;
    std::map<std::string, std::string> params;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-f" && i + 1 < argc) {
            if (!profile.empty())
                stop("-f is given twice");
            profile = argv[++i];
        } else if (a == "-D" && i + 1 < argc) {
            const std::string kv = argv[++i];
            const size_t eq = kv.find('=');
            const std::string key = kv.substr(0, eq);
            if (eq == std::string::npos || key.empty() ||
                !std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
                stop("-D wants KEY=value with a key of capital letters, digits and \"_\": " + kv);
            if (!params.emplace(key, kv.substr(eq + 1)).second)
                stop("the parameter " + key + " is given twice");
        } else if (a == "--") {
            ++i;
            break;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            break;
        }
    }
    if (profile.empty() || i >= argc)
        return usage();

    std::vector<Rule> rules;
    try {
        rules = parseProfile(readProfile(profile), params);
    } catch (const ProfileError& e) {
        stop(profile + ": " + e.message);
    }
    Plan plan;
    try {
        plan = makePlan(rules);
    } catch (const Failure& f) {
        stop(profile + ": " + f.message);
    }
    try {
        checkRunnable(plan, selfPath());
    } catch (const Failure& f) {
        stop(profile + ": " + f.message);
    }
    if (plan.x11)
        addX11(plan);
    // The session of the Wine server folder: its PID namespace and /dev/shm.
    std::optional<session::Joined> joined;
    if (!plan.session.empty()) {
        Plan keeperPlan = makePlan(parseProfile(kKeeperProfile, {}));
        std::string error;
        joined = session::join(plan.session, keeperPlan.mountArgs(), selfPath(), error);
        if (!joined)
            stop("the sandbox session of " + plan.session + " cannot be joined: " + error);
    }
    // The session's X connections are counted in one table that its
    // proxies share (DisplaySlots.h); without a session each proxy keeps
    // its own.
    if (!plan.x11Args.empty())
        plan.x11Args.push_back(std::to_string(joined ? displayTable(joined->shm.substr(0, joined->shm.rfind('/'))) : -1));
    if (plan.shm) {
        if (joined)
            plan.bind("--bind", joined->shm, "/dev/shm");
        else
            plan.add("/dev/shm", {"--tmpfs", "/dev/shm"});
        plan.allow(landlock::writeAccess, "/dev/shm");
    }
    std::vector<std::string> inside{"--"};
    for (int k = i; k < argc; ++k)
        inside.emplace_back(argv[k]);
    runBwrap(plan, inside, std::move(joined));
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "sandbox-exec: %s\n", oneLine(f.message).c_str());
    } catch (const ProfileError& e) {
        std::fprintf(stderr, "sandbox-exec: %s\n", oneLine(e.message).c_str());
    }
    return kOwnFailure;
}
