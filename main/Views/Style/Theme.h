#pragma once
// The launcher's one look: its colours, the text styles its views name and
// the font families behind them. One object, shared by every window's QML
// (the singleton "Theme") and by C++ (the static members).

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor bg READ bg CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accentEnd READ accentEnd CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    Q_PROPERTY(QColor yellow READ yellow CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor green READ green CONSTANT)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
    Q_PROPERTY(QColor focusRing READ focusRing CONSTANT)
    Q_PROPERTY(qreal focusRingWidth READ focusRingWidth CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString digitsFamily READ digitsFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
    Q_PROPERTY(QString symbolFamily READ symbolFamily CONSTANT)
public:
    // The text styles of the views; sizes in pixels at scale 1.
    enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption, caption2 };
    Q_ENUM(TextStyle)

    static Theme& shared();

    // The near-black background of every window: sRGB (0.08, 0.07, 0.10).
    static QColor bg() { return QColor::fromRgbF(0.08f, 0.07f, 0.10f); }
    // The accent, and the bottom of the accent gradient that runs from it.
    static QColor accent() { return QColor::fromRgbF(0.95f, 0.42f, 0.10f); }
    static QColor accentEnd() { return QColor::fromRgbF(0.80f, 0.20f, 0.10f); }
    // The dark system colours.
    static QColor orange() { return QColor(0xFF, 0x9F, 0x0A); }
    static QColor yellow() { return QColor(0xFF, 0xD6, 0x0A); }
    static QColor red() { return QColor(0xFF, 0x45, 0x3A); }
    // Remote Play's "on" and "connected".
    static QColor green() { return QColor::fromRgbF(0.2f, 0.78f, 0.35f); }
    static QColor primary() { return Qt::white; }
    static QColor secondary() { return QColor::fromRgbF(1, 1, 1, 0.55f); }
    static QColor tertiary() { return QColor::fromRgbF(1, 1, 1, 0.25f); }
    // The keyboard focus: a ring of this colour and width just outside the
    // control that has it (FocusRing).
    static QColor focusRing() { return QColor(0x5A, 0xA9, 0xFF); }
    static qreal focusRingWidth() { return 2; }

    struct Style {
        int pixelSize;
        QFont::Weight weight;
    };
    static Style style(TextStyle style);
    // The system font in a text style; bold and semibold as asked.
    Q_INVOKABLE static QFont font(Theme::TextStyle style);
    // The system font at a pixel size and weight (the views' "system font,
    // 17 points, semibold").
    Q_INVOKABLE static QFont systemFont(int pixelSize, int weight = QFont::Normal);

    // The families the fonts loaded at start-up gave; the generic families
    // when a font could not be loaded.
    static QString fontFamily();
    static QString digitsFamily();
    static QString monoFamily();
    static QString symbolFamily();

private:
    Theme() = default;
};
