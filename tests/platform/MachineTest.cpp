// The machine's description for support reports and the screen-capture
// stand-ins on the window list.

#include "platform/Hardware.h"
#include "platform/ScreenCapture.h"
#include "tests/kit/Kit.h"
#include "tests/kit/ScopedEnv.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

// The key has to match as a whole: the "model" entry ahead of "model name" is passed over. Blanks
// around the value are trimmed, but the double space inside it is kept.
TEST(Hardware, ProcessorIsTheFirstModelName)
{
    const struct {
        const char* cpuinfo;
        const char* expected;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)  CPU @ 2.00GHz \n"
         "processor\t: 1\nmodel name\t: Other\n",
         "Intel(R) Xeon(R)  CPU @ 2.00GHz"},
        {"model\t\t: 85\nmodel name: AMD EPYC\n", "AMD EPYC"},
        {"processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n", ""},   // ARM: no model name
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::processorName(c.cpuinfo), QString::fromUtf8(c.expected)) << c.cpuinfo;
}

TEST(Hardware, DescriptionLeavesUnknownValuesOut)
{
    platform::HardwareDescription d;
    d.model = QStringLiteral("Standard PC");
    // 16 GiB, that is 16 * 1024 * 1024 * 1024. The description prints the plain byte count and
    // adds no line for the fields left unset.
    d.memoryBytes = 17179869184ULL;
    EXPECT_EQ(d.lines(), (QStringList{QStringLiteral("Standard PC"), QStringLiteral("17179869184")}));

    QTemporaryDir dir;
    const QString meminfo = dir.path() + QStringLiteral("/meminfo");
    ASSERT_TRUE(kit::writeFile(meminfo, "MemTotal:       16384 kB\nMemAvailable:    8192 kB\n"));
    const kit::ScopedEnv mem("CORVELLE_MEMINFO", QFile::encodeName(meminfo));
    // The file counts in kB, so 16384 becomes 16777216 bytes.
    EXPECT_EQ(platform::hardwareDescription().memoryBytes, std::optional<quint64>(16384ULL * 1024));
    // Sets the same variable again while mem is still alive; being declared later, it is destroyed
    // first.
    const kit::ScopedEnv none("CORVELLE_MEMINFO", QFile::encodeName(dir.path() + QStringLiteral("/missing")));
    EXPECT_EQ(platform::hardwareDescription().memoryBytes, std::nullopt);
}

TEST(ScreenCapture, WindowsAreTheOnScreenOnesAnsweredOnAWorkerThread)
{
    QTemporaryDir dir;
    const QString list = dir.path() + QStringLiteral("/windows");
    // Four windows, of which the one marked hidden does not count and the one marked override
    // does, which makes 3.
    ASSERT_TRUE(kit::writeFile(list, "101 0 0 800 600\n102 10 10 300 200\n103 0 0 100 100 hidden\n104 5 5 50 50 override\n"));
    const kit::ScopedEnv windows("CORVELLE_WINDOWS", QFile::encodeName(list));
    EXPECT_TRUE(platform::screenCapturePreflight());
    EXPECT_TRUE(platform::requestScreenCapture());

    // Guards answer and answeredOn, which the callback writes from another thread.
    std::mutex mutex;
    std::optional<platform::ShareableContent> answer;
    Qt::HANDLE answeredOn = nullptr;
    // The old answer is cleared before the new request goes out, so the wait cannot be satisfied
    // by the previous one.
    const auto ask = [&] {
        answer.reset();
        platform::requestShareableContent([&](const platform::ShareableContent& c) {
            std::lock_guard lock(mutex);
            answer = c;
            answeredOn = QThread::currentThreadId();
        });
        // The lock is taken inside the condition and not around the wait; held throughout, it
        // would keep the callback from ever storing its answer.
        return kit::waitUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }, 60000);
    };
    ASSERT_TRUE(ask());
    {
        // The inner block releases the lock before the second request, whose callback needs it.
        std::lock_guard lock(mutex);
        EXPECT_EQ(answer->windows, std::optional<int>(3));
        EXPECT_NE(answeredOn, QThread::currentThreadId());
    }

    // No window system: refused, and the request answers with an error.
    const kit::ScopedEnv gone("CORVELLE_WINDOWS", QFile::encodeName(dir.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(platform::screenCapturePreflight());
    ASSERT_TRUE(ask());
    std::lock_guard lock(mutex);
    // No value, as opposed to 0, separates "could not be asked" from "no windows on screen".
    EXPECT_EQ(answer->windows, std::nullopt);
    EXPECT_EQ(answer->errorDomain, QStringLiteral("CorvelleScreenCapture"));
    EXPECT_EQ(answer->errorCode, 1);
}
