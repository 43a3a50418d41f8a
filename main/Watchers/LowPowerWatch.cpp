#include "Watchers/LowPowerWatch.h"

#include "Shell.h"

LowPowerWatch& LowPowerWatch::shared()
{
    static LowPowerWatch* watch = new LowPowerWatch();
    return *watch;
}

void LowPowerWatch::refresh()
{
    // Reading the power-saving mode is not built yet.
}

void LowPowerWatch::turnOff()
{
    Shell::log(QStringLiteral("Low Power Mode off: not built yet"));
}

void LowPowerWatch::openBatterySettings()
{
}
