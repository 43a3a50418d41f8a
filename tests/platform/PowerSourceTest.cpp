// Which power source powers the machine, read from a power-supply folder in
// the layout of /sys/class/power_supply.

#include "platform/IdleSleep.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One folder of the power-supply tree. An empty scope, status or online means that the file is not
// created, so the reader also meets supplies that lack it.
struct Supply {
    const char* name;
    QByteArray type;
    QByteArray scope;    // empty: no scope file
    QByteArray status;   // batteries
    QByteArray online;   // the others
};

// Builds the tree in a temporary folder that goes away on return. For example, laptopDischarging
// with mainsOn gives BAT0/type, BAT0/status, AC/type and AC/online. Names must differ within one
// case, or the later supply writes into the folder of the earlier one.
bool onBatteryWith(const std::vector<Supply>& supplies)
{
    QTemporaryDir dir;
    for (const Supply& s : supplies) {
        const QString folder = dir.path() + QLatin1Char('/') + QLatin1String(s.name) + QLatin1Char('/');
        QDir().mkpath(folder);
        // The type is written for every supply, and the values end in a newline as they do in
        // sysfs, so the reader has to strip it.
        kit::writeFile(folder + QStringLiteral("type"), s.type + '\n');
        if (!s.scope.isEmpty())
            kit::writeFile(folder + QStringLiteral("scope"), s.scope + '\n');
        if (!s.status.isEmpty())
            kit::writeFile(folder + QStringLiteral("status"), s.status + '\n');
        if (!s.online.isEmpty())
            kit::writeFile(folder + QStringLiteral("online"), s.online + '\n');
    }
    return platform::onBatteryPower(dir.path());
}

} // namespace

TEST(PowerSource, OnlyADischargingSystemBatteryWithoutOutsidePowerCounts)
{
    const Supply laptopDischarging{"BAT0", "Battery", "", "Discharging", ""};
    const Supply laptopSystemScope{"BAT1", "Battery", "System", "Discharging", ""};
    const Supply laptopCharging{"BAT0", "Battery", "", "Charging", ""};
    // Scope Device marks a battery that feeds a peripheral and not the machine.
    const Supply mouse{"hidpp_battery_0", "Battery", "Device", "Discharging", ""};
    const Supply mainsOn{"AC", "Mains", "", "", "1"};
    const Supply mainsOff{"AC", "Mains", "", "", "0"};
    const Supply usbChargerOn{"ucsi-source-psy-USBC000:001", "USB", "", "", "1"};
    const Supply deviceChargerOn{"hid-dock", "USB", "Device", "", "1"};
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        bool onBattery;
    };
    // The answer is true only with a discharging battery that is not of scope Device and with no
    // outside supply online. The last two cases differ just in the charger's scope: the USB
    // charger without one turns the answer to false, while the one of scope Device is ignored and
    // leaves it true.
    const Case cases[] = {
        {"no power supplies at all (a desktop, a VM)", {}, false},
        {"a laptop's battery discharging", {laptopDischarging}, true},
        {"a battery of scope System", {laptopSystemScope}, true},
        {"a battery charging", {laptopCharging}, false},
        {"only a mouse's battery discharging", {mouse, mainsOff}, false},
        {"a desktop with mains and a discharging mouse", {mainsOn, mouse}, false},
        {"mains online while the battery reports discharging", {laptopDischarging, mainsOn}, false},
        {"mains offline", {mainsOff, laptopDischarging}, true},
        {"a USB-C charger online", {laptopDischarging, usbChargerOn}, false},
        {"a device's own charger online says nothing", {laptopDischarging, deviceChargerOn}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(onBatteryWith(c.supplies), c.onBattery) << c.what;
}
