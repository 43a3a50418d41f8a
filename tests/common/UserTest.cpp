#include "common/User.h"

#include <QFile>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

// HOME set for one test, restored afterwards.
class HomeVariable {
public:
    explicit HomeVariable(const char* value)
        : m_saved(qgetenv("HOME"))
        , m_wasSet(qEnvironmentVariableIsSet("HOME"))
    {
        if (value)
            qputenv("HOME", value);
        else
            qunsetenv("HOME");
    }
    ~HomeVariable()
    {
        if (m_wasSet)
            qputenv("HOME", m_saved);
        else
            qunsetenv("HOME");
    }

private:
    QByteArray m_saved;
    bool m_wasSet;
};

QString accountFolder()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QFile::decodeName(pw->pw_dir) : QString();
}

} // namespace

TEST(User, HomeFollowsHomeTheAccountFolderDoesNot)
{
    const QString account = accountFolder();
    ASSERT_FALSE(account.isEmpty());
    const struct {
        const char* home;
        QString expected;
    } cases[] = {
        {"/somewhere/else", QStringLiteral("/somewhere/else")},
        {"", account},
        {nullptr, account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        HomeVariable home(c.home);
        EXPECT_EQ(common::user::homeFolder(), c.expected);
        EXPECT_EQ(common::user::accountHomeFolder(), account);
    }
}

TEST(User, LoginNameIsTheAccountsNotUsers)
{
    const QByteArray saved = qgetenv("USER");
    qputenv("USER", "someone-else");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(common::user::loginName(), QFile::decodeName(pw->pw_name));
    qputenv("USER", saved);
}
