/*
 * Turns the text of a sandbox profile into a list of rules, in the order of its lines. Each line
 * is split into words, its first word is looked up in a table that sets how many paths may follow,
 * and each path has its parameters filled in, is checked and normalised, and is matched against
 * the file system if the profile wrote a "*" in it. Plain paths are not checked for existence
 * here. The first error throws with its line number, so a caller gets the whole list or none of
 * it. Nothing is kept between calls, but wildcard results depend on the folders as they are at
 * that moment.
 */
#include "sandbox/Profile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace sandbox {

namespace {

// Never returns, so callers need no branch after it: the code behind each check may rely on the
// check having passed.
[[noreturn]] void fail(int line, const std::string& what)
{
    throw ProfileError{"line " + std::to_string(line) + ": " + what};
}

// The line's words; double quotes group blanks into a word.
std::vector<std::string> words(const std::string& line, int lineNo)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        std::string w;
        // A quote counts only at the start of a word; inside a word it is an ordinary character,
        // so a"b c" gives the two words a"b and c". Nothing can be escaped between quotes, and ""
        // gives an empty word, which later fails as a rule name or as a path.
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                fail(lineNo, "a quote is not closed");
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
            if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                fail(lineNo, "a quoted word must stand alone");
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                w += line[i++];
        }
        // Every C call would read such a path only up to the NUL.
        if (w.find('\0') != std::string::npos)
            fail(lineNo, "a word holds a NUL byte");
        out.push_back(w);
    }
    return out;
}

struct Expanded {
    std::string path;      // as it stands
    // The same, one element a character: the profile's own "*" as -1, every
    // other character (a parameter's "*" among them) as itself.
    std::vector<int> pattern;
    bool wildcard = false;
    // Set when any parameter in the word is empty; the caller then drops the whole rule and never
    // looks at path.
    bool emptyParameter = false;
};

// The cast keeps bytes in 0 to 255. Where char is signed, byte 0xFF would otherwise become -1 and
// turn into a wildcard.
void escapeInto(std::vector<int>& pattern, char c)
{
    pattern.push_back(static_cast<unsigned char>(c));
}

constexpr int kAny = -1;

// Whether name matches the part of a pattern: its characters as they are,
// kAny for any run of characters (none too). Iterative, with one point to
// come back to: linear in practice, never exponential.
bool matches(const std::vector<int>& part, const std::string& name)
{
    size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < part.size() && part[p] == kAny) {
            // Notes the "*" and first lets it stand for nothing; starN is where the rest of the
            // name begins after what the "*" has taken.
            starP = p++;
            starN = n;
        } else if (p < part.size() && part[p] == static_cast<unsigned char>(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            // Mismatch: the latest "*" takes one character more and the rest is tried again. With
            // a*b and aXbYb, the first b matches but Y is left over, so the "*" grows until it
            // holds XbY and the last b matches. Earlier wildcards need no second try.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up; wildcards left over match nothing, any other character left over is a
    // failure.
    while (p < part.size() && part[p] == kAny)
        ++p;
    return p == part.size();
}

// Follows symbolic links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The paths a pattern with the profile's "*" matches, sorted. "*" matches
// within one part of the path, any entry of the folder (hidden ones too) but
// never "." or "..", which are no entries of it; so no match holds a "." or
// ".." part. A part after a wildcard must exist; a pattern that ends in "/"
// matches folders only.
std::vector<std::string> expandPattern(const std::vector<int>& pattern)
{
    std::vector<std::vector<int>> parts(1);
    for (const int c : pattern) {
        // A new part starts only after a non-empty one, so leading and repeated slashes leave no
        // empty parts: /a//b* gives a and b*.
        if (c == '/') {
            if (!parts.back().empty())
                parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    const bool foldersOnly = !pattern.empty() && pattern.back() == '/';
    if (parts.back().empty())
        parts.pop_back();
    std::vector<std::string> current{""};
    bool afterWildcard = false;
    for (size_t i = 0; i < parts.size() && !current.empty(); ++i) {
        const std::vector<int>& part = parts[i];
        const bool last = i + 1 == parts.size();
        std::vector<std::string> next;
        if (std::find(part.begin(), part.end(), kAny) == part.end()) {
            std::string name;
            for (const int c : part)
                name += static_cast<char>(c);
            for (const std::string& at : current) {
                const std::string path = at + "/" + name;
                struct stat st {};
                // Before the first wildcard a part is taken on trust, as a missing folder fails at
                // opendir anyway. After it, lstat also accepts a link whose target is missing.
                if (!afterWildcard || ::lstat(path.c_str(), &st) == 0)
                    next.push_back(path);
            }
        } else {
            afterWildcard = true;
            for (const std::string& at : current) {
                DIR* d = ::opendir(at.empty() ? "/" : at.c_str());
                // A folder that is missing or cannot be read gives no matches, not an error.
                if (!d)
                    continue;
                while (const dirent* e = ::readdir(d)) {
                    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || !matches(part, e->d_name))
                        continue;
                    const std::string path = at + "/" + e->d_name;
                    // With more parts to come, only folders can lead further; as the last part,
                    // any kind of entry will do.
                    if (last || isFolder(path))
                        next.push_back(path);
                }
                ::closedir(d);
            }
        }
        current = std::move(next);
    }
    if (foldersOnly)
        std::erase_if(current, [](const std::string& p) { return !isFolder(p); });
    // readdir gives no fixed order; sorting makes the same folders give the same rule each time.
    std::sort(current.begin(), current.end());
    return current;
}

// Builds the literal path and the pattern side by side in one pass. A parameter's value is copied
// and not scanned again, so a "${" in it stays text, and a "*" in it matches only a real "*" in a
// name.
Expanded expand(const std::string& word, const std::map<std::string, std::string>& params, int lineNo)
{
    Expanded e;
    for (size_t i = 0; i < word.size();) {
        if (word.compare(i, 2, "${") == 0) {
            const size_t end = word.find('}', i + 2);
            if (end == std::string::npos)
                fail(lineNo, "\"${\" without its \"}\"");
            const std::string key = word.substr(i + 2, end - i - 2);
            const auto it = params.find(key);
            if (it == params.end())
                fail(lineNo, "the parameter " + key + " is not given (-D " + key + "=...)");
            if (it->second.empty())
                e.emptyParameter = true;
            e.path += it->second;
            for (char c : it->second)
                escapeInto(e.pattern, c);
            i = end + 1;
            continue;
        }
        const char c = word[i++];
        e.path += c;
        if (c == '*') {
            e.wildcard = true;
            e.pattern.push_back(kAny);
        } else {
            escapeInto(e.pattern, c);
        }
    }
    return e;
}

// Absolute, no "." or ".." part; repeated and trailing slashes dropped.
std::string cleanPath(const std::string& path, int lineNo)
{
    if (path.empty() || path[0] != '/')
        fail(lineNo, "\"" + path + "\" is not an absolute path");
    // Rebuilt part by part: /usr//lib/ becomes /usr/lib, and a path of slashes alone becomes /.
    std::string out;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        if (part == "." || part == "..")
            fail(lineNo, "\"" + path + "\" has a \".\" or \"..\" part");
        out += '/' + part;
    }
    return out.empty() ? "/" : out;
}

struct Word {
    const char* name;
    RuleKind kind;
    // Counts of path words on the profile's line; one word with a wildcard may still put many
    // paths into the rule.
    int minPaths, maxPaths;
    bool mayBeOptional;
    bool takesEndings = false;   // one path, then one or more name endings
};

// A name ending of writable-names: a dot and 1 to 16 letters or digits.
bool isEnding(const std::string& w)
{
    if (w.size() < 2 || w.size() > 17 || w[0] != '.')
        return false;
    for (size_t i = 1; i < w.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(w[i])))
            return false;
    }
    return true;
}

const Word kWords[] = {
    {"proc", RuleKind::proc, 0, 0, false},
    {"dev", RuleKind::dev, 0, 0, false},
    {"private", RuleKind::privateDir, 1, 1, false},
    {"read", RuleKind::read, 1, 1, true},
    {"exec", RuleKind::exec, 1, 1, true},
    {"write", RuleKind::write, 1, 1, true},
    {"device", RuleKind::device, 1, 1, true},
    {"readonly", RuleKind::readOnly, 1, 1, false},
    {"writable-names", RuleKind::writableNames, 1, 1, false, true},
    {"wine-server", RuleKind::wineServer, 1, 2, false},
    {"display", RuleKind::display, 0, 0, false},
    {"sound", RuleKind::sound, 0, 0, false},
    {"shm", RuleKind::shm, 0, 0, false},
};

} // namespace

std::vector<Rule> parseProfile(const std::string& text, const std::map<std::string, std::string>& params)
{
    std::vector<Rule> rules;
    std::stringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A line of nothing but white space (a vertical tab, a form feed, a
        // carriage return or two) is a blank line, as is a comment.
        const size_t first = line.find_first_not_of(" \t\v\f\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::vector<std::string> w = words(line, lineNo);
        if (w.empty())
            continue;
        std::string name = w[0];
        bool optional = false;
        // A lone "?" is kept as the name and ends as an unknown rule.
        if (name.size() > 1 && name.back() == '?') {
            optional = true;
            name.pop_back();
        }
        const Word* word = nullptr;
        for (const Word& candidate : kWords) {
            if (name == candidate.name)
                word = &candidate;
        }
        if (!word)
            fail(lineNo, "unknown rule \"" + w[0] + "\"");
        if (optional && !word->mayBeOptional)
            fail(lineNo, "\"" + name + "\" cannot be optional");
        Rule rule{word->kind, optional, {}, {}, lineNo};
        if (word->takesEndings) {
            if (w.size() < 3)
                fail(lineNo, "\"" + name + "\" takes a path and one or more name endings (.txt)");
            // Endings are taken as written; parameters are not filled in here, so a "${" fails the
            // check.
            for (size_t i = 2; i < w.size(); ++i) {
                if (!isEnding(w[i]))
                    fail(lineNo, "\"" + w[i] + "\" is not a name ending (a dot and letters or digits)");
                rule.endings.push_back(w[i]);
            }
            // Leaves the rule word and its path, so the endings are not counted or expanded as
            // paths below.
            w.resize(2);
        }
        const int count = static_cast<int>(w.size()) - 1;
        if (count < word->minPaths || count > word->maxPaths)
            fail(lineNo, "\"" + name + "\" takes " +
                             (word->minPaths == word->maxPaths ? std::to_string(word->minPaths)
                                                               : std::to_string(word->minPaths) + " or " + std::to_string(word->maxPaths)) +
                             " path(s), not " + std::to_string(count));

        bool leftOut = false;
        for (int i = 1; i <= count; ++i) {
            const Expanded e = expand(w[static_cast<size_t>(i)], params, lineNo);
            // One empty parameter drops the whole rule, even if its other path is good. Otherwise
            // ${X}/data with an empty X would name /data at the root. The loop goes on so that
            // errors in later paths are still reported.
            if (e.emptyParameter) {
                leftOut = true;
                continue;
            }
            // Also runs for wildcard paths, where only its checks matter: expandPattern relies on
            // an absolute pattern without "." or ".." parts. The pattern itself keeps its trailing
            // slash, which limits it to folders.
            const std::string path = cleanPath(e.path, lineNo);
            if (!e.wildcard) {
                rule.paths.push_back(path);
                continue;
            }
            // All matches go into one flat list, where a first path could no longer be told from a
            // second.
            if (word->maxPaths != 1)
                fail(lineNo, "\"*\" is only allowed in rules with one path");
            for (const std::string& f : expandPattern(e.pattern))
                rule.paths.push_back(cleanPath(f, lineNo));
            // A wildcard without a match drops the rule silently, whether or not it is marked
            // optional.
            if (rule.paths.empty())
                leftOut = true;
        }
        if (leftOut)
            continue;
        rules.push_back(std::move(rule));
    }
    return rules;
}

} // namespace sandbox
