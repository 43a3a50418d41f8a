// The client file fixes: which sound libraries count, the sound fix through
// a recording stand-in for the outside AudioPatch.exe, putting the originals
// back by rename, the configuration switches (strict decoding, written only
// on change), and the move of the game's saved settings between the
// engines' prefixes (the player's items over the new engine's defaults,
// retried until complete).

#include "tests/launch/LaunchFixture.h"

#include "Engine/Engine.h"
#include "Paths.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace launchtest;

namespace {

// Sets a file's or folder's modification time to seconds since the epoch.
void setTime(const QString& path, qint64 seconds)
{
    // Access and modification time both get the same whole second, with no nanoseconds, so a later
    // comparison through toSecsSinceEpoch() is exact. A symbolic link would be stamped itself and
    // its target left alone. The result is not checked, so a path that does not exist is silently
    // skipped.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// Tells whether a file was touched between two moments. Device and inode change when a new file
// takes over the name by rename, and the modification time changes when the same file is written
// in place, so equal values rule out both ways of writing.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    qint64 mtime = 0;
    bool operator==(const Identity&) const = default;
};
// Reads the entry itself through lstat, so for a link the answer is about the link. If the call
// fails, the structure stays zeroed and the result is all zeros, so two missing paths compare as
// equal; callers must be sure the file exists.
Identity identity(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // Seconds are widened to 64 bits before the multiplication and joined with the nanoseconds, so
    // two writes within the same second can still be told apart. A time of 1,700,000,000 s becomes
    // 1.7e18, well below the limit of about 9.2e18.
    return {st.st_dev, st.st_ino, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Gives the tests short names for paths below the folder Paths::apps20() returns. The path is
// asked for on every call, not stored. The lists of libraries are sorted before they are compared,
// since the tests do not depend on the order in which folders are walked.
class Fixes : public LaunchTest {
protected:
    QString store() const { return Paths::apps20(); }
    QString client(const QString& relative) const { return store() + QLatin1Char('/') + relative; }
    QStringList sorted(QStringList list) const
    {
        list.sort();
        return list;
    }
};

} // namespace

// The C: drive covers only what lies below drive_c, so the match has to include the slash after
// the folder name. drive_cx shares the leading text but is another folder, and drive_c without
// anything after it has no slash; both are expected as Z: paths from the root of the file system.
TEST_F(Fixes, WindowsPaths)
{
    const QString p = Paths::prefix();
    const struct {
        QString path;
        QString windows;
    } cases[] = {
        {p + QStringLiteral("/drive_c/users/me/AppData/Local/x.dll"), QStringLiteral("C:\\users\\me\\AppData\\Local\\x.dll")},
        {p + QStringLiteral("/drive_c/file"), QStringLiteral("C:\\file")},
        {QStringLiteral("/Users/al/Documents/a b.txt"), QStringLiteral("Z:\\Users\\al\\Documents\\a b.txt")},
        {p + QStringLiteral("/drive_cx/file"), QStringLiteral("Z:") + QString(p).replace('/', '\\') + QStringLiteral("\\drive_cx\\file")},
        {p + QStringLiteral("/drive_c"), QStringLiteral("Z:") + QString(p).replace('/', '\\') + QStringLiteral("\\drive_c")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Engine::windowsPath(c.path), c.windows) << c.path.toStdString();
}

// A library counts when its folder has a client name, its file name has the exact spelling and it
// is no link. Each of the other entries breaks just one of these conditions, so a check that is
// dropped shows up as an extra path in the list.
TEST_F(Fixes, SoundLibrariesOfTheClientAndTheirPatchMarker)
{
    QTemporaryDir outside;
    kit::writeFile(outside.path() + QStringLiteral("/SharedResources.dll"), "MZ unpatched");
    kit::writeFile(client(QStringLiteral("AB/CD/mtgo..tion_1/SharedResources.dll")), "MZ unpatched");
    // The marker spans the boundary between two reads.
    QByteArray patched(256 * 1024 - 5, 'x');
    // With 262,139 bytes before it, the marker runs from offset 262,139 to 262,149. A reader that
    // takes 256 KiB (262,144 bytes) at a time gets "MacFi" at the end of the first block and
    // "xAudio" at the start of the next, and finds the marker only if it carries the tail over.
    patched += "MacFixAudio";
    // Bytes after the marker keep it from being the end of the file, so a check of the last bytes
    // alone would not find it.
    patched += QByteArray(1000, 'y');
    kit::writeFile(client(QStringLiteral("AB/CD/mtgo..tion_2/SharedResources.dll")), patched);
    kit::writeFile(client(QStringLiteral("AB/CD/other/SharedResources.dll")), "MZ not the client");
    // This needs a file system that tells upper from lower case, where it is a second file in the
    // same folder. Only the exact spelling may be listed, so the folder still contributes one
    // path.
    kit::writeFile(client(QStringLiteral("AB/CD/mtgo..tion_1/sharedresources.dll")), "MZ other spelling");
    QDir().mkpath(client(QStringLiteral("AB/CD/mtgo..tion_3")));
    // Folder and file name both match here and the target is an unpatched library, so being a link
    // is the only reason to leave it out. Following it would lead to a file outside the client's
    // folders.
    QFile::link(outside.path() + QStringLiteral("/SharedResources.dll"), client(QStringLiteral("AB/CD/mtgo..tion_3/SharedResources.dll")));

    Engine& engine = Engine::shared();
    EXPECT_EQ(sorted(engine.clientDirs()), (QStringList{client(QStringLiteral("AB/CD/mtgo..tion_1/SharedResources.dll")),
                                                        client(QStringLiteral("AB/CD/mtgo..tion_2/SharedResources.dll"))}));
    // The second library is still a client library but carries the marker, so it drops out of this
    // list while it stays in the one above.
    EXPECT_EQ(engine.needsAudioPatch(), QStringList{client(QStringLiteral("AB/CD/mtgo..tion_1/SharedResources.dll"))});
}

TEST_F(Fixes, SoundFixRunsTheOutsideProgramOncePerLibraryAndRun)
{
    playable();
    // The stand-in for AudioPatch.exe: records its argument; patches the
    // file (keeping the original) unless told to fail. It never writes
    // through a link: it refuses one at the name, its copies are new files
    // (noclobber) and take their names by mv.
    const QString record = root() + QStringLiteral("/audiopatch.record");
    // The script looks only at whether this file exists. Creating or removing it switches between
    // failure and success without rewriting the script.
    const QString failFlag = root() + QStringLiteral("/audiopatch.fail");
    kit::writeFile(Paths::bin() + QStringLiteral("/AudioPatch.exe"), QStringLiteral(R"SH(#!/bin/sh
printf '%s\n' "$*" >>'%1'
if [ -e '%2' ]; then printf 'could not patch\r\n'; exit 1; fi
p="$WINEPREFIX/drive_c$(printf '%s' "${1#C:}" | tr '\\' '/')"
if [ -L "$p" ] || [ ! -f "$p" ]; then printf 'not a file\r\n'; exit 1; fi
set -C
cat "$p" >"$p.orig.$$" && cat "$p" >"$p.new.$$" && printf 'MacFixAudio' >>"$p.new.$$" &&
    mv -f "$p.orig.$$" "$p.mtgo-orig" && mv -f "$p.new.$$" "$p" || exit 1
printf 'patched\r\n\r\nok\r\n'
)SH").arg(record, failFlag).toUtf8(), true);
    const QString one = client(QStringLiteral("AB/mtgo..tion_1/SharedResources.dll"));
    const QString two = client(QStringLiteral("CD/mtgo..tion_2/SharedResources.dll"));
    kit::writeFile(one, "MZ one");
    kit::writeFile(two, "MZ two");
    kit::writeFile(failFlag, "");
    QFile::remove(failFlag);

    Engine& engine = Engine::shared();
    ASSERT_TRUE(run(engine.patchAudio()));
    // Comparing whole lists shows that each library was passed exactly once and as a Windows path.
    // A second run for the same library would add another line and break the comparison. Both
    // sides are sorted, as the order of the runs is not part of the rule.
    EXPECT_EQ(sorted(QString::fromUtf8(kit::readFile(record)).split('\n', Qt::SkipEmptyParts)),
              sorted({Engine::windowsPath(one), Engine::windowsPath(two)}));
    EXPECT_EQ(kit::readFile(one), "MZ oneMacFixAudio");
    EXPECT_EQ(kit::readFile(one + QStringLiteral(".mtgo-orig")), "MZ one");
    // The script prints "patched", an empty line and "ok" with Windows line ends. The log is
    // expected to hold this as one message, without the carriage returns and the empty line and
    // with "; " between the lines. The folder name tells which library is meant.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("audio patch mtgo..tion_1: patched; ok")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("audio patch mtgo..tion_2: patched; ok")));
    EXPECT_EQ(engine.audioPatchTried(), (QSet<QString>{one, two}));

    // A new client version's library that the program fails on is tried
    // once in this run, however often the fix is asked for.
    const QString three = client(QStringLiteral("EF/mtgo..tion_3/SharedResources.dll"));
    kit::writeFile(three, "MZ three");
    kit::writeFile(failFlag, "");
    // Starting a new record leaves out the two runs above. The first two libraries now end in the
    // marker, so whatever is recorded from here on should concern the third alone.
    QFile::remove(record);
    ASSERT_TRUE(run(engine.patchAudio()));
    ASSERT_TRUE(run(engine.patchAudio()));
    EXPECT_EQ(QString::fromUtf8(kit::readFile(record)).split('\n', Qt::SkipEmptyParts), QStringList{Engine::windowsPath(three)});
    EXPECT_TRUE(logMessages().contains(QStringLiteral("audio patch mtgo..tion_3: could not patch")));
    // Having been tried and needing the patch are kept apart: the failed library is still reported
    // as unpatched, and only the memory of the attempt stops another run.
    EXPECT_EQ(engine.needsAudioPatch(), QStringList{three});
}

// An installation without the sound fix's tool (a build that ships none):
// the fix runs nothing, counts the libraries as tried and says so once.
TEST_F(Fixes, WithoutTheToolTheSoundFixRunsNothingAndSaysSo)
{
    playable();
    QFile::remove(Paths::bin() + QStringLiteral("/AudioPatch.exe"));
    const QString one = client(QStringLiteral("AB/mtgo..tion_1/SharedResources.dll"));
    const QString two = client(QStringLiteral("CD/mtgo..tion_2/SharedResources.dll"));
    kit::writeFile(one, "MZ one");
    kit::writeFile(two, "MZ two");
    // Drops the calls recorded during the setup, so the empty list expected below speaks of
    // patchAudio() alone.
    clearCalls();

    Engine& engine = Engine::shared();
    ASSERT_TRUE(run(engine.patchAudio()));
    ASSERT_TRUE(run(engine.patchAudio()));
    EXPECT_EQ(wineCalls(), QStringList());
    EXPECT_EQ(engine.audioPatchTried(), (QSet<QString>{one, two}));
    // The filter picks every audio patch message of both calls, so a list of one entry proves that
    // the second call stayed silent. It can, because the first call already counted both libraries
    // as tried. The number in the message is that of the libraries found.
    EXPECT_EQ(logMessages().filter(QStringLiteral("audio patch")),
              QStringList{QStringLiteral("audio patch: AudioPatch.exe is not installed; 2 sound libraries left unpatched")});
    EXPECT_EQ(kit::readFile(one), "MZ one");
}

TEST_F(Fixes, OriginalsArePutBackByRename)
{
    Engine& engine = Engine::shared();
    // Patched library with its original; an original alone; a folder in
    // the library's place; an original outside any client folder.
    kit::writeFile(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll")), "MZ patched MacFixAudio");
    kit::writeFile(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll.mtgo-orig")), "MZ original 1");
    // There is no library beside this one. Restoring must not depend on a patched file being there
    // to replace.
    kit::writeFile(client(QStringLiteral("B/mtgo..tion_2/SharedResources.dll.mtgo-orig")), "MZ original 2");
    // Writing a file below this path makes SharedResources.dll itself a folder that is not empty,
    // which a rename of a plain file cannot replace.
    kit::writeFile(client(QStringLiteral("C/mtgo..tion_3/SharedResources.dll/inside")), "a folder");
    kit::writeFile(client(QStringLiteral("C/mtgo..tion_3/SharedResources.dll.mtgo-orig")), "MZ original 3");
    kit::writeFile(client(QStringLiteral("D/elsewhere/SharedResources.dll.mtgo-orig")), "MZ original 4");
    // The inode has to be read before the restore, while the file still has its old name. A rename
    // keeps it, whereas a copy followed by a delete would give the library another one.
    const Identity original1 = identity(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll.mtgo-orig")));

    // All four originals are handled in one call. The one that cannot be moved must not keep the
    // others from being restored, wherever it comes in the walk.
    engine.restoreOriginalClient();
    EXPECT_EQ(kit::readFile(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll"))), "MZ original 1");
    // The original itself took the name: the same file, moved.
    EXPECT_EQ(identity(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll"))).ino, original1.ino);
    EXPECT_FALSE(QFileInfo::exists(client(QStringLiteral("A/mtgo..tion_1/SharedResources.dll.mtgo-orig"))));
    EXPECT_EQ(kit::readFile(client(QStringLiteral("B/mtgo..tion_2/SharedResources.dll"))), "MZ original 2");
    // The file name ending in .mtgo-orig is enough here, unlike in clientDirs(), where the folder
    // has to be a client folder as well.
    EXPECT_EQ(kit::readFile(client(QStringLiteral("D/elsewhere/SharedResources.dll"))), "MZ original 4");
    // The folder stays, and so does the original beside it.
    EXPECT_TRUE(QFileInfo(client(QStringLiteral("C/mtgo..tion_3/SharedResources.dll"))).isDir());
    EXPECT_EQ(kit::readFile(client(QStringLiteral("C/mtgo..tion_3/SharedResources.dll.mtgo-orig"))), "MZ original 3");

    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("restored original SharedResources.dll in mtgo..tion_1")));
    EXPECT_TRUE(log.contains(QStringLiteral("restored original SharedResources.dll in mtgo..tion_2")));
    EXPECT_TRUE(log.contains(QStringLiteral("restored original SharedResources.dll in elsewhere")));
    EXPECT_TRUE(log.contains(QStringLiteral("could not restore ") + client(QStringLiteral("C/mtgo..tion_3/SharedResources.dll")) +
                             QStringLiteral(": Is a directory")))
        << log.join('\n').toStdString();
}

TEST_F(Fixes, ConfigurationSwitches)
{
    // In spite of the name, the last key starts as true. Each of the four starts at the opposite
    // of its wanted value, so all four have to change and a switch that was missed is visible.
    const QByteArray allFalse = "<add key=\"DisableAutomationPeer\" value=\"false\"/>\n"
                                "<add key=\"DisableStylusInput\" value=\"false\"/>\n"
                                "<add key=\"DisableTabletDevices\" value=\"false\"/>\n"
                                "<add key=\"PurgeAutomationEvents\" value=\"true\"/>\n";
    const QByteArray wanted = "<add key=\"DisableAutomationPeer\" value=\"true\"/>\n"
                              "<add key=\"DisableStylusInput\" value=\"true\"/>\n"
                              "<add key=\"DisableTabletDevices\" value=\"true\"/>\n"
                              "<add key=\"PurgeAutomationEvents\" value=\"false\"/>\n";
    const struct {
        // The name is more than a label: the loop expects the log message about an untouched file
        // exactly for the names that end in "left as it is". A new case has to be named with this
        // in mind.
        const char* name;
        QByteArray before;
        QByteArray after;   // the same as before: the file is not written at all
    } cases[] = {
        {"all four switched", "<appSettings>\n" + allFalse + allFalse + "</appSettings>\n",
         "<appSettings>\n" + wanted + wanted + "</appSettings>\n"},
        {"two of them", "<add key=\"DisableStylusInput\" value=\"false\"/><add key=\"PurgeAutomationEvents\" value=\"true\"/>",
         "<add key=\"DisableStylusInput\" value=\"true\"/><add key=\"PurgeAutomationEvents\" value=\"false\"/>"},
        {"already as wanted", wanted, wanted},
        {"other quoting or spacing", "<add key='DisableStylusInput' value='false'/><add key=\"DisableTabletDevices\"  value=\"false\"/>",
         "<add key='DisableStylusInput' value='false'/><add key=\"DisableTabletDevices\"  value=\"false\"/>"},
        {"a byte-order mark stays", "\xEF\xBB\xBF<x>" + allFalse + "</x>", "\xEF\xBB\xBF<x>" + wanted + "</x>"},
        {"not UTF-8: left as it is", "\xC3(" + allFalse, "\xC3(" + allFalse},
        // Only the value attribute of an element whose key attribute is the
        // key: the same words elsewhere stay as they are.
        {"a comment", "<!-- <add key=\"DisableStylusInput\" value=\"false\"/> -->\n" + allFalse,
         "<!-- <add key=\"DisableStylusInput\" value=\"false\"/> -->\n" + wanted},
        {"an element's text", "<note>key=\"DisableTabletDevices\" value=\"false\"</note>" + allFalse,
         "<note>key=\"DisableTabletDevices\" value=\"false\"</note>" + wanted},
        {"another attribute's value",
         "<add note='key=\"DisableAutomationPeer\" value=\"false\"' key=\"DisableAutomationPeer\" value=\"false\"/>",
         "<add note='key=\"DisableAutomationPeer\" value=\"false\"' key=\"DisableAutomationPeer\" value=\"true\"/>"},
        {"attributes merely named like the key",
         "<add mykey=\"DisableStylusInput\" value=\"false\"/><add x:key=\"PurgeAutomationEvents\" value=\"true\"/>",
         "<add mykey=\"DisableStylusInput\" value=\"false\"/><add x:key=\"PurgeAutomationEvents\" value=\"true\"/>"},
        {"character data and a processing instruction",
         "<?x key=\"PurgeAutomationEvents\" value=\"true\"?><![CDATA[ key=\"PurgeAutomationEvents\" value=\"true\" ]]>" + allFalse,
         "<?x key=\"PurgeAutomationEvents\" value=\"true\"?><![CDATA[ key=\"PurgeAutomationEvents\" value=\"true\" ]]>" + wanted},
        {"a document type's entity",
         "<!DOCTYPE c [<!ENTITY e 'key=\"DisableStylusInput\" value=\"false\"'><!-- ] > -->]><c>" + allFalse + "</c>",
         "<!DOCTYPE c [<!ENTITY e 'key=\"DisableStylusInput\" value=\"false\"'><!-- ] > -->]><c>" + wanted + "</c>"},
        // The internal subset runs to its own end: processing instructions
        // and comments to theirs whatever they hold, declarations to their
        // closing bracket outside their literals.
        {"a quote in a processing instruction of the document type",
         "<!DOCTYPE r [<?p '?>]><r/><!-- ' ]> <a key=\"DisableStylusInput\" value=\"false\"/> -->",
         "<!DOCTYPE r [<?p '?>]><r/><!-- ' ]> <a key=\"DisableStylusInput\" value=\"false\"/> -->"},
        {"a bracket in a processing instruction of the document type",
         "<!DOCTYPE r [<?p [?>]><r>" + allFalse + "</r>", "<!DOCTYPE r [<?p [?>]><r>" + wanted + "</r>"},
        {"a comment's opening in a processing instruction of the document type",
         "<!DOCTYPE r [<?p <!-- ?>]><r>" + allFalse + "</r>", "<!DOCTYPE r [<?p <!-- ?>]><r>" + wanted + "</r>"},
        {"the subset's end in a processing instruction",
         "<!DOCTYPE r [<?p ]> ?>]><r>" + allFalse + "</r>", "<!DOCTYPE r [<?p ]> ?>]><r>" + wanted + "</r>"},
        {"a quote in a comment of the document type",
         "<!DOCTYPE r [<!-- \" ' [ -->]><r>" + allFalse + "</r>", "<!DOCTYPE r [<!-- \" ' [ -->]><r>" + wanted + "</r>"},
        {"an entity whose value holds the subset's end",
         "<!DOCTYPE r [<!ENTITY e \"]>\"><!ENTITY f '<!-- [ ?>'>]><r>" + allFalse + "</r>",
         "<!DOCTYPE r [<!ENTITY e \"]>\"><!ENTITY f '<!-- [ ?>'>]><r>" + wanted + "</r>"},
        {"a bracket in the system literal", "<!DOCTYPE r SYSTEM \"a[b\"><r>" + allFalse + "</r>",
         "<!DOCTYPE r SYSTEM \"a[b\"><r>" + wanted + "</r>"},
        {"a subset left open: left as it is", "<!DOCTYPE r [<!ENTITY e 'x'>" + allFalse,
         "<!DOCTYPE r [<!ENTITY e 'x'>" + allFalse},
        {"a declaration that is none of a document's: left as it is", "<!ELEMENT r ANY>" + allFalse,
         "<!ELEMENT r ANY>" + allFalse},
        {"other attributes of the element stay", "<add a=\"1\"\tkey=\"DisableStylusInput\" value=\"false\"  b='key=\"x\"' />",
         "<add a=\"1\"\tkey=\"DisableStylusInput\" value=\"true\"  b='key=\"x\"' />"},
        {"markup left open: left as it is", allFalse + "<!-- never closed", allFalse + "<!-- never closed"},
        {"a tag left open: left as it is", allFalse + "<add key=\"DisableStylusInput\" value=\"false\"", allFalse + "<add key=\"DisableStylusInput\" value=\"false\""},
    };
    // The link's target holds text in which all four switches would change. If patchMTGOConfig()
    // followed the link, the target would no longer equal allFalse, so this one file checks every
    // case.
    QTemporaryDir outside;
    const QString linked = outside.path() + QStringLiteral("/MTGO.exe.config");
    kit::writeFile(linked, allFalse);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty store and no log. Otherwise a message left by an earlier
        // case with the same file path would be counted again below.
        QDir(store()).removeRecursively();
        QFile::remove(logFile());
        const QString file = client(QStringLiteral("AB/mtgo..tion_1/MTGO.exe.config"));
        kit::writeFile(file, c.before);
        ::chmod(QFile::encodeName(file).constData(), 0640);
        QDir().mkpath(client(QStringLiteral("CD")));
        QFile::link(linked, client(QStringLiteral("CD/MTGO.exe.config")));
        // Taken after the file is written and its mode is set, so it describes the state just
        // before the call. The mode 0640 is unusual enough to show whether a rewritten file keeps
        // the permissions of the one it replaces.
        const Identity before = identity(file);
        Engine::shared().patchMTGOConfig();
        EXPECT_EQ(kit::readFile(file), c.after);
        // Equal contents alone would not reveal a file that was rewritten with the same bytes. The
        // inode and the modification time do, so they are compared where no change is expected.
        if (c.after == c.before) {
            EXPECT_EQ(identity(file), before) << "written although nothing changed";
        }
        struct stat st {};
        ::stat(QFile::encodeName(file).constData(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(kit::readFile(linked), allFalse) << "a link was followed";
        // Hidden entries are listed too, so a temporary file left behind by the rewriting would
        // show up whatever its name.
        EXPECT_EQ(QDir(client(QStringLiteral("AB/mtgo..tion_1"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("MTGO.exe.config")});
        // A file left as it is says why, once.
        const QString why = QStringLiteral("client config: ") + file +
                            (c.before.startsWith("\xC3") ? QStringLiteral(" is not UTF-8 text; left as it is")
                                                          : QStringLiteral(" could not be read as XML; left as it is"));
        // A file can stay unchanged for two reasons. One that was read but has nothing to switch,
        // such as the case with single quotes, expects no message; one that could not be read
        // expects exactly one. The text is chosen by the leading 0xC3 byte, which the case with
        // the byte-order mark does not have.
        EXPECT_EQ(logMessages().count(why), QByteArray(c.name).endsWith("left as it is") ? 1 : 0) << logMessages().join('\n').toStdString();
    }
}

TEST_F(Fixes, WhenTheUserDataMoveIsDue)
{
    // The prefix is passed explicitly because the test needs the folders of both engines at once,
    // whichever engine is selected. The folder names differ between the two, so the source and the
    // destination cannot be matched by an equal relative path.
    const QString oldData = Paths::apps20(support() + QStringLiteral("/prefix")) + QStringLiteral("/Data/X1/Y1/mtgo..tion_1/Data/AppFiles");
    const QString newData = Paths::apps20(support() + QStringLiteral("/prefix-arm64")) + QStringLiteral("/Data/X2/Y2/mtgo..tion_2/Data/AppFiles");
    const QString marker = support() + QStringLiteral("/prefix-arm64/.mtgo-userdata-migrated");
    // The first row meets all the conditions, and each later row changes just one of them. A row
    // that fails therefore names the condition that is no longer checked.
    const struct {
        const char* name;
        WineEngine engine;
        bool oldFolder;
        bool newFolder;
        bool marker;
        bool due;
    } cases[] = {
        {"arm64, both folders", WineEngine::arm64, true, true, false, true},
        {"rosetta", WineEngine::rosetta, true, true, false, false},
        {"marker there", WineEngine::arm64, true, true, true, false},
        {"nothing in the old prefix", WineEngine::arm64, false, true, false, false},
        {"nothing in the new prefix", WineEngine::arm64, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(support() + QStringLiteral("/prefix")).removeRecursively();
        // The marker lies inside this prefix, so removing the folder also clears the marker of the
        // case before.
        QDir(support() + QStringLiteral("/prefix-arm64")).removeRecursively();
        if (c.oldFolder)
            QDir().mkpath(oldData);
        if (c.newFolder)
            QDir().mkpath(newData);
        if (c.marker)
            kit::writeFile(marker, "");
        Settings::shared().setEnginePreference(c.engine);
        EXPECT_EQ(Engine::shared().userDataMigrationPending(), c.due);
    }
    // An AppFiles folder outside a client folder does not count, nor one
    // inside a found one.
    QDir(support() + QStringLiteral("/prefix")).removeRecursively();
    const QString data = Paths::apps20(support() + QStringLiteral("/prefix")) + QStringLiteral("/Data");
    QDir().mkpath(data + QStringLiteral("/X/other/AppFiles"));
    QDir().mkpath(data + QStringLiteral("/X/mtgo..tion_9/Data/AppFiles/AppFiles"));
    // Two folders are called AppFiles below the client folder, one inside the other. Only the
    // outer one may be listed, as it is moved as a whole and the inner one is part of its
    // contents.
    EXPECT_EQ(Engine::appFilesDirs(support() + QStringLiteral("/prefix")),
              QStringList{data + QStringLiteral("/X/mtgo..tion_9/Data/AppFiles")});
}

TEST_F(Fixes, UserDataMoveCopiesTheLatestFolderOverTheNewEnginesDefaults)
{
    Settings::shared().setEnginePreference(WineEngine::arm64);
    const QString oldData = Paths::apps20(support() + QStringLiteral("/prefix")) + QStringLiteral("/Data");
    const QString newData = Paths::apps20(support() + QStringLiteral("/prefix-arm64")) + QStringLiteral("/Data");
    const QString olderSource = oldData + QStringLiteral("/A/mtgo..tion_1/Data/AppFiles");
    const QString source = oldData + QStringLiteral("/B/mtgo..tion_2/Data/AppFiles");
    const QString olderDestination = newData + QStringLiteral("/C/mtgo..tion_3/Data/AppFiles");
    const QString destination = newData + QStringLiteral("/D/mtgo..tion_4/Data/AppFiles");
    const QString marker = support() + QStringLiteral("/prefix-arm64/.mtgo-userdata-migrated");

    // As it happens: the player's settings were written on the x86_64
    // engine; then the arm64 engine's first start wrote its defaults, so
    // everything in the destination is newer than the player's items.
    const qint64 t = 1'700'000'000;
    kit::writeFile(olderSource + QStringLiteral("/settings.xml"), "stale source");
    kit::writeFile(source + QStringLiteral("/settings.xml"), "the player's settings");
    kit::writeFile(source + QStringLiteral("/Layouts/deck.layout"), "layout");
    kit::writeFile(source + QStringLiteral("/.hidden"), "hidden");
    kit::writeFile(source + QStringLiteral("/played.xml"), "the player's history");
    // The times are set only after all files exist, because creating an entry changes the
    // modification time of the folder that holds it. For the same reason the two source folders
    // are stamped after their contents.
    for (const char* item : {"/settings.xml", "/Layouts/deck.layout", "/Layouts", "/.hidden", "/played.xml"})
        setTime(source + QLatin1String(item), t);
    // The older source is 1000 seconds behind the other, so the latest folder is the one holding
    // the player's settings. Among the destinations t + 3600 wins over t + 1800 in the same way.
    setTime(olderSource, t - 1000);
    setTime(source, t);
    kit::writeFile(destination + QStringLiteral("/settings.xml"), "the new engine's defaults");
    kit::writeFile(destination + QStringLiteral("/Layouts/default.layout"), "the new engine's layout");
    kit::writeFile(destination + QStringLiteral("/played.xml"), "the new engine's empty history");
    kit::writeFile(destination + QStringLiteral("/only-here.xml"), "kept");
    kit::writeFile(olderDestination + QStringLiteral("/x"), "");
    // Everything here is an hour newer than the player's items. A copy that kept the newer of two
    // files would leave the defaults in place, so this shows that the source wins regardless of
    // age.
    for (const char* item : {"/settings.xml", "/Layouts/default.layout", "/Layouts", "/played.xml", "/only-here.xml"})
        setTime(destination + QLatin1String(item), t + 3600);
    setTime(olderDestination, t + 1800);
    setTime(destination, t + 3600);

    Engine& engine = Engine::shared();
    ASSERT_TRUE(engine.userDataMigrationPending());
    engine.migrateUserData();
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/settings.xml")), "the player's settings");
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/Layouts/deck.layout")), "layout");
    // A folder item is replaced whole.
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/Layouts/default.layout")));
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/.hidden")), "hidden");
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/played.xml")), "the player's history");
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/only-here.xml")), "kept");
    EXPECT_FALSE(QFileInfo::exists(olderDestination + QStringLiteral("/settings.xml")));
    // The copy keeps the time of the source, t, and not the moment of copying.
    EXPECT_EQ(QFileInfo(destination + QStringLiteral("/settings.xml")).lastModified().toSecsSinceEpoch(), t);
    EXPECT_TRUE(QFileInfo::exists(marker));
    // Items are counted at the top level: settings.xml, Layouts, .hidden and played.xml make 4.
    // The file inside Layouts belongs to its folder and is not counted separately.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("migrated 4 MTGO settings item(s) from the x86_64 engine")))
        << logMessages().join('\n').toStdString();
    // Nothing temporary is left, and the old prefix is only read.
    EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 5);
    EXPECT_EQ(kit::readFile(source + QStringLiteral("/settings.xml")), "the player's settings");
    EXPECT_FALSE(engine.userDataMigrationPending());
}

TEST_F(Fixes, UserDataMoveIsRetriedUntilEveryItemIsCopied)
{
    Settings::shared().setEnginePreference(WineEngine::arm64);
    const QString source = Paths::apps20(support() + QStringLiteral("/prefix")) + QStringLiteral("/Data/A/mtgo..tion_1/Data/AppFiles");
    const QString destination = Paths::apps20(support() + QStringLiteral("/prefix-arm64")) + QStringLiteral("/Data/B/mtgo..tion_2/Data/AppFiles");
    const QString marker = support() + QStringLiteral("/prefix-arm64/.mtgo-userdata-migrated");
    Engine& engine = Engine::shared();

    // An empty source: nothing to copy, done.
    QDir().mkpath(source);
    QDir().mkpath(destination);
    engine.migrateUserData();
    EXPECT_TRUE(logMessages().contains(QStringLiteral("migrated 0 MTGO settings item(s) from the x86_64 engine")));
    EXPECT_TRUE(QFileInfo::exists(marker));

    // One item that cannot be copied (a pipe): the others are, the marker
    // is not written, the destination's own entry of that name stays.
    QFile::remove(marker);
    // The first run has already logged a message, so the log is cleared to leave only what the
    // next run says.
    QFile::remove(logFile());
    kit::writeFile(source + QStringLiteral("/settings.xml"), "settings");
    // This must succeed, as without the pipe nothing would fail and the test would prove nothing.
    // Opening a pipe for reading normally waits for a writer, so the move must not simply open
    // every entry, or it would hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(source + QStringLiteral("/queue")).constData(), 0600), 0);
    kit::writeFile(destination + QStringLiteral("/queue"), "the destination's own");
    // The entry is given a time far older than that of the pipe just made, so it cannot survive by
    // being the newer one. It has to stay because its replacement failed, which means it may not
    // be removed before the copy is complete.
    setTime(destination + QStringLiteral("/queue"), 1'600'000'000);
    engine.migrateUserData();
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/settings.xml")), "settings");
    EXPECT_EQ(kit::readFile(destination + QStringLiteral("/queue")), "the destination's own");
    EXPECT_FALSE(QFileInfo::exists(marker));
    // Without the marker the move stays due, even though settings.xml has already arrived. That is
    // what brings the next attempt.
    EXPECT_TRUE(engine.userDataMigrationPending());
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("migrated 1 MTGO settings item(s) from the x86_64 engine; 1 could not be copied, trying again next time")))
        << logMessages().join('\n').toStdString();
    // The failed copy must not leave a partial or temporary entry behind, as it would end up among
    // the game's own settings.
    EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("queue"), QStringLiteral("settings.xml")}));

    // The next launch finishes it.
    QFile::remove(source + QStringLiteral("/queue"));
    // With the pipe gone no item fails, so this run may write the marker. It works on a
    // destination that already holds settings.xml from the run before, so repeating the move must
    // be harmless.
    engine.migrateUserData();
    EXPECT_TRUE(QFileInfo::exists(marker));
    EXPECT_FALSE(engine.userDataMigrationPending());
}
