#pragma once
// What the QML views see: the shared models as singletons of the module
// "Corvelle.Models", the localisation lookup `L` and the application's own
// small bridge `Launcher`.

#include <QObject>
#include <QString>
#include <QVariantList>

// L.t("English text") and L.f("Format %@ %d", [args]) for the views.
class LocalisationBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString t(const QString& key) const;
    Q_INVOKABLE QString f(const QString& key, const QVariantList& args) const;
};

// Application-level actions and values the views need.
class LauncherBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString brandName READ brandName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
public:
    using QObject::QObject;
    QString brandName() const;
    QString version() const;
    Q_INVOKABLE void openSettings() const;
};

class QQmlEngine;

namespace Views {
// Registers the singletons; once, before the first view is loaded.
void registerModels();
// The one QML engine every window of the launcher shares (the models are
// singletons of it), created on first use.
QQmlEngine* engine();
// Tests: drops the engine (and the windows made with it) so the next views
// see the shared models made after a reset.
void resetForTests();
// The dark background every window of the launcher shares.
inline constexpr const char* background = "#17171c";
} // namespace Views
