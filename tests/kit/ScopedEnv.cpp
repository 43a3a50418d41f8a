/*
 * Changes an environment variable until the object goes, and waits for a condition while this
 * thread's events are served.
 */
#include "tests/kit/ScopedEnv.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

namespace kit {

ScopedEnv::ScopedEnv(const char* name, std::optional<QByteArray> value) : m_name(name)
{
    // A variable set to nothing differs from an unset one; m_old stays without a value only for
    // the latter.
    if (qEnvironmentVariableIsSet(name))
        m_old = qgetenv(name);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        qputenv(m_name.constData(), *m_old);
    else
        qunsetenv(m_name.constData());
}

bool waitForEvents(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return cond();
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace kit
