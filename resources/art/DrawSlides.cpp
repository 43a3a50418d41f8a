// Draws the install carousel's pictures (resources/bundle/slides/*.png):
// flat illustrations in the launcher's colours, without words, so one
// picture serves every language. Run by hand after changing a drawing:
//   cmake --build build --target draw_slides && build/resources/draw_slides resources/bundle/slides
// The pictures are 968 x 360 pixels (the card's 484 x 180 points at twice
// the density), in a few flat colours so they stay small.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QDir>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// The drawings place their shapes by absolute pixel positions on this canvas, so a new size here
// crops or extends the pictures but does not scale them.
constexpr int kW = 968;
constexpr int kH = 360;

// Also the colour of things meant to look cut out of a shape: bar troughs, the laptop's screen,
// the chip's inside and the tick on the green badge.
const QColor kBg(0x1d, 0x1a, 0x24);
const QColor kPanel(0x2a, 0x26, 0x33);
const QColor kPanelLight(0x3a, 0x35, 0x45);
const QColor kAccent(0xf2, 0x6b, 0x1a);
const QColor kAccentEnd(0xcc, 0x33, 0x1a);
const QColor kOrange(0xff, 0x9f, 0x0a);
const QColor kYellow(0xff, 0xd6, 0x0a);
const QColor kGreen(0x4d, 0xd9, 0x73);
const QColor kWhite(0xf4, 0xf1, 0xf8);
const QColor kDim(0x8a, 0x84, 0x96);

// Has to come first in each drawing: write() hands over an image with uninitialised pixels, and
// this fill is what covers all of them.
void background(QPainter& p)
{
    p.fillRect(QRect(0, 0, kW, kH), kBg);
    // A few quiet diagonal bands.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x22, 0x1e, 0x2a));
    // Each band leans 260 to the right on its way up, so the top left corner is reached only by
    // one that starts outside the picture: i = -1 begins at x = -180 on the bottom edge and
    // arrives at 80 to 170 on the top edge. The painter clips the rest.
    for (int i = -2; i < 8; ++i) {
        QPolygonF band;
        const qreal x = i * 180.0;
        band << QPointF(x, kH) << QPointF(x + 90, kH) << QPointF(x + 90 + 260, 0) << QPointF(x + 260, 0);
        p.drawPolygon(band);
    }
}

// Leaves the painter with no pen and with fill as its brush. Code that draws something else
// afterwards has to set its own brush, and a pen if it wants an outline.
void roundRect(QPainter& p, const QRectF& r, qreal radius, const QColor& fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
}

// A playing card seen from the front: a frame, an art box and text lines.
void card(QPainter& p, QPointF centre, qreal angle, const QColor& frame)
{
    // The move and turn, and the pen and brush that roundRect changes, are undone by the restore
    // at the end, so callers get their painter back as it was.
    p.save();
    p.translate(centre);
    p.rotate(angle);
    // Centred on the origin, so that the rotation turns the card about its own middle and centre
    // is where that middle lands.
    const QRectF r(-62, -86, 124, 172);
    roundRect(p, r, 10, frame);
    roundRect(p, r.adjusted(8, 8, -8, -8), 6, kPanel);
    roundRect(p, QRectF(r.left() + 14, r.top() + 26, r.width() - 28, 62), 4, frame.darker(140));
    // Text lines that get shorter downwards: with r 124 wide they measure 92, 74 and 56, at 104,
    // 120 and 136 below the card's top.
    for (int i = 0; i < 3; ++i)
        roundRect(p, QRectF(r.left() + 16, r.top() + 104 + i * 16, r.width() - 32 - i * 18, 7), 3, kPanelLight);
    roundRect(p, QRectF(r.left() + 14, r.top() + 13, 56, 7), 3, kPanelLight);
    p.restore();
}

void sound(QPainter& p)
{
    background(p);
    card(p, {640, 190}, -8, kPanelLight);
    card(p, {760, 176}, 6, kAccent);
    // The speaker.
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    QPainterPath speaker;
    speaker.moveTo(150, 150);
    speaker.lineTo(190, 150);
    speaker.lineTo(250, 100);
    speaker.lineTo(250, 260);
    speaker.lineTo(190, 210);
    speaker.lineTo(150, 210);
    speaker.closeSubpath();
    p.drawPath(speaker);
    // Its waves, growing and warming.
    const QColor waves[] = {kWhite, kOrange, kAccent};
    for (int i = 0; i < 3; ++i) {
        QPen pen(waves[i], 16, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The arcs share the centre (250, 180), the middle of the speaker's mouth, with radii 60,
        // 108 and 156. drawArc counts in sixteenths of a degree, so each runs from -45 to 45
        // degrees, opening to the right.
        const qreal r = 60 + i * 48;
        p.drawArc(QRectF(250 - r, 180 - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
}

void install(QPainter& p)
{
    background(p);
    // The one button, glowing.
    for (int i = 8; i > 0; --i) {
        QColor glow = kAccent;
        // The layers go from the largest to the smallest and are translucent, so they add up
        // towards the button. The outermost (i = 8) is 544 x 212 with alpha 10, the innermost (i =
        // 1) 418 x 114 with alpha 31.
        glow.setAlpha(10 + (8 - i) * 3);
        roundRect(p, QRectF(284 - i * 9, 130 - i * 7, 400 + i * 18, 100 + i * 14), 30 + i * 4, glow);
    }
    // Gradient points are in picture coordinates, not relative to the shape, so 130 and 230 must
    // follow the button's top and bottom if it moves.
    QLinearGradient face(0, 130, 0, 230);
    face.setColorAt(0, kAccent);
    face.setColorAt(1, kAccentEnd);
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawRoundedRect(QRectF(284, 130, 400, 100), 26, 26);
    // A download arrow on it.
    p.setBrush(kWhite);
    // The shaft ends at 186, 4 below the top of the head, so that no antialiased seam shows
    // between the two.
    p.drawRect(QRectF(474, 148, 20, 38));
    QPolygonF head;
    head << QPointF(452, 182) << QPointF(516, 182) << QPointF(484, 214);
    p.drawPolygon(head);
    // The pointer, clicking.
    QPainterPath pointer;
    pointer.moveTo(600, 200);
    pointer.lineTo(600, 290);
    pointer.lineTo(622, 270);
    pointer.lineTo(640, 306);
    pointer.lineTo(656, 298);
    pointer.lineTo(638, 262);
    pointer.lineTo(668, 260);
    pointer.closeSubpath();
    // The outline in the background colour keeps the white pointer apart from the button and the
    // white arrow beside it.
    p.setPen(QPen(kBg, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kWhite);
    p.drawPath(pointer);
    p.setPen(QPen(kYellow, 7, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) {
        // With y growing downwards, 200, 235 and 270 degrees fan from the left to straight up,
        // away from the pointer's body. Each ray runs from 28 to 48 pixels off the tip at (600,
        // 200); the last goes from (600, 172) to (600, 152).
        const qreal a = qDegreesToRadians(200.0 + i * 35.0);
        p.drawLine(QPointF(600 + 28 * qCos(a), 200 + 28 * qSin(a)), QPointF(600 + 48 * qCos(a), 200 + 48 * qSin(a)));
    }
}

void memory(QPainter& p)
{
    background(p);
    // A panel listing apps and the memory each takes.
    roundRect(p, QRectF(150, 40, 668, 280), 22, kPanel);
    // share is the filled part of a row's bar, from 0 to 1; quit gives the row a button shape at
    // its right end.
    const struct {
        qreal share;
        QColor colour;
        bool quit;
    } rows[] = {{0.86, kOrange, true}, {0.58, kAccent, true}, {0.34, kDim, false}, {0.2, kDim, false}};
    for (int i = 0; i < 4; ++i) {
        const qreal y = 72 + i * 60;
        roundRect(p, QRectF(180, y, 36, 36), 9, rows[i].colour);
        roundRect(p, QRectF(234, y + 6, 110, 10), 5, kPanelLight);
        roundRect(p, QRectF(234, y + 24, 480 * 0.55, 8), 4, kBg);
        // Same origin and full width (264) as the trough beneath, so the two must change together.
        // A share of 0.86 fills about 227 pixels.
        roundRect(p, QRectF(234, y + 24, 480 * 0.55 * rows[i].share, 8), 4, rows[i].colour);
        if (rows[i].quit)
            roundRect(p, QRectF(700, y + 4, 90, 28), 14, kPanelLight);
    }
    // The chip, warning.
    p.save();
    // Puts the origin at the chip's middle, over the panel's lower right corner, so the pins can
    // be mirrored by sign alone: three a side, at -18, 0 and 18, from the edge at 44 out to 58.
    p.translate(812, 288);
    roundRect(p, QRectF(-44, -44, 88, 88), 14, kOrange);
    roundRect(p, QRectF(-28, -28, 56, 56), 8, kBg);
    p.setPen(QPen(kOrange, 7, Qt::SolidLine, Qt::RoundCap));
    for (int i = -1; i <= 1; ++i) {
        p.drawLine(QPointF(i * 18, -44), QPointF(i * 18, -58));
        p.drawLine(QPointF(i * 18, 44), QPointF(i * 18, 58));
        p.drawLine(QPointF(-44, i * 18), QPointF(-58, i * 18));
        p.drawLine(QPointF(44, i * 18), QPointF(58, i * 18));
    }
    p.restore();
}

void awake(QPainter& p)
{
    background(p);
    // The night: a moon and stars.
    p.setPen(Qt::NoPen);
    p.setBrush(kYellow);
    QPainterPath moon;
    moon.addEllipse(QPointF(210, 150), 80, 80);
    QPainterPath bite;
    bite.addEllipse(QPointF(250, 120), 72, 72);
    // Subtracting the paths, instead of painting the bite over the moon, leaves the background's
    // bands visible there. The centres are 50 apart, so the crescent is 80 + 50 - 72 = 58 thick at
    // its widest, on the lower left.
    p.drawPath(moon.subtracted(bite));
    p.setBrush(kWhite);
    const QPointF stars[] = {{360, 70}, {420, 140}, {110, 280}, {300, 290}, {880, 70}, {840, 300}};
    for (const QPointF& s : stars)
        p.drawEllipse(s, 5, 5);
    // The laptop, awake: its screen lit with a match in progress.
    roundRect(p, QRectF(470, 70, 360, 220), 16, kPanelLight);
    roundRect(p, QRectF(486, 86, 328, 188), 8, kBg);
    // Tilted by 4 degrees a card reaches about 90 above and below its centre, which just fits the
    // screen's 94. A larger card or angle would spill over the frame.
    card(p, {590, 180}, -4, kAccent);
    card(p, {710, 180}, 4, kPanelLight);
    roundRect(p, QRectF(430, 290, 440, 22), 11, kPanelLight);
    // Its stay-awake light.
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(650, 301), 5, 5);
}


// Circular arrows around a centre, as two arcs with heads.
void circling(QPainter& p, QPointF c, qreal r, const QColor& colour, qreal width)
{
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    for (int half = 0; half < 2; ++half) {
        // The arcs cover 20 to 160 and 200 to 340 degrees; the gaps of 40 degrees between them
        // make room for the heads.
        const qreal start = 20 + half * 180;
        p.drawArc(box, static_cast<int>(start * 16), 140 * 16);
        const qreal end = qDegreesToRadians(start + 140);
        // drawArc's angles run counter-clockwise while y grows downwards, hence the minus before
        // the sine. The first arc ends at 160 degrees, left of the centre and a little above it,
        // where the turn heads downwards: along is about (-0.34, 0.94).
        const QPointF tip(c.x() + r * qCos(end), c.y() - r * qSin(end));
        // The head points along the turn.
        const QPointF along(-qSin(end), -qCos(end));
        const QPointF out(qCos(end), -qSin(end));
        QPolygonF head;
        // The head scales with the stroke: for a width of 16 its point lies 25.6 ahead of the
        // arc's end and its base is 44.8 across.
        head << tip + along * (width * 1.6) << tip + out * (width * 1.4) << tip - out * (width * 1.4);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(head);
        // Back to stroking for the second arc, as the head needed a fill without a pen. The same
        // settings are left behind for the caller.
        p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
    }
}

void safe(QPainter& p)
{
    background(p);
    card(p, {330, 180}, -6, kPanelLight);
    // A shield with a check.
    QPainterPath shield;
    shield.moveTo(620, 60);
    // The outline is mirrored about x = 620, down the right side and back up the left, so a change
    // to one curve needs its mirror image in the other.
    shield.cubicTo(660, 84, 700, 92, 740, 92);
    shield.cubicTo(740, 200, 700, 270, 620, 310);
    shield.cubicTo(540, 270, 500, 200, 500, 92);
    shield.cubicTo(540, 92, 580, 84, 620, 60);
    QLinearGradient face(0, 60, 0, 310);
    face.setColorAt(0, kAccent);
    face.setColorAt(1, kAccentEnd);
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawPath(shield);
    p.setPen(QPen(kWhite, 22, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{{566, 186}, {606, 226}, {680, 146}});
}

void updates(QPainter& p)
{
    background(p);
    // The card's corners lie about 106 from the shared centre and the ring's inner edge at 122, so
    // the card sits inside without touching the arcs.
    circling(p, {484, 180}, 130, kAccent, 16);
    card(p, {484, 180}, 0, kPanelLight);
    // circling leaves its thick accent pen set, and card restores it; without this the badge would
    // get an orange rim.
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(540, 256), 18, 18);
    p.setPen(QPen(kBg, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{{531, 256}, {538, 263}, {550, 249}});
}

void freeze(QPainter& p)
{
    background(p);
    // A pulse that stops and starts again.
    p.setPen(QPen(kDim, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{{80, 200}, {180, 200}, {210, 130}, {250, 260}, {280, 200}, {380, 200}});
    p.setPen(QPen(kDim, 8, Qt::DotLine, Qt::RoundCap));
    p.drawLine(QPointF(400, 200), QPointF(560, 200));
    p.setPen(QPen(kGreen, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{{740, 200}, {780, 200}, {810, 120}, {850, 270}, {880, 200}, {920, 200}});
    // The restart in the middle.
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    // The disc spans x = 570 to 730 and so fills the gap between the dotted line's end at 560 and
    // the green pulse's start at 740.
    p.drawEllipse(QPointF(650, 190), 80, 80);
    circling(p, {650, 190}, 44, kWhite, 12);
}

void keycap(QPainter& p, const QRectF& r, const QString& glyph, const QColor& face)
{
    // A darker copy 8 pixels lower shows beneath the face as the key's side, so a key takes up 8
    // pixels more than r at the bottom.
    roundRect(p, r.translated(0, 8), 18, face.darker(170));
    roundRect(p, r, 18, face);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(static_cast<int>(r.height() * 0.5));
    f.setBold(true);
    p.setFont(f);
    p.setPen(kWhite);
    p.drawText(r, Qt::AlignCenter, glyph);
}

void shortcuts(QPainter& p)
{
    background(p);
    keycap(p, QRectF(250, 110, 140, 130), QString(QChar(0x2318)), kPanelLight);
    keycap(p, QRectF(420, 110, 140, 130), QStringLiteral("V"), kAccent);
    // A decklist coming in.
    roundRect(p, QRectF(620, 70, 200, 230), 14, kPanel);
    for (int i = 0; i < 8; ++i) {
        // Eight rows 25 apart, the last ending at 279, inside the panel's bottom at 300. The first
        // three marks are orange, and the text bars repeat the lengths 120, 98 and 76.
        roundRect(p, QRectF(640, 92 + i * 25, 16, 12), 4, i < 3 ? kOrange : kDim);
        roundRect(p, QRectF(666, 94 + i * 25, 120 - (i % 3) * 22, 8), 4, kPanelLight);
    }
}

void native(QPainter& p)
{
    background(p);
    p.save();
    p.translate(484, 180);
    p.setPen(QPen(kDim, 9, Qt::SolidLine, Qt::RoundCap));
    // Five pins a side, drawn before the body so that it covers their round inner ends at 110.
    for (int i = -2; i <= 2; ++i) {
        p.drawLine(QPointF(i * 28, -110), QPointF(i * 28, -140));
        p.drawLine(QPointF(i * 28, 110), QPointF(i * 28, 140));
        p.drawLine(QPointF(-110, i * 28), QPointF(-140, i * 28));
        p.drawLine(QPointF(110, i * 28), QPointF(140, i * 28));
    }
    roundRect(p, QRectF(-110, -110, 220, 220), 30, kPanelLight);
    QLinearGradient face(0, -80, 0, 80);
    face.setColorAt(0, kAccent);
    face.setColorAt(1, kAccentEnd);
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawRoundedRect(QRectF(-80, -80, 160, 160), 22, 22);
    // A bolt: fast.
    p.setBrush(kWhite);
    p.drawPolygon(QPolygonF{{12, -58}, {-34, 8}, {-2, 8}, {-14, 58}, {34, -10}, {2, -10}});
    p.restore();
}

bool write(const QString& folder, const char* name, const std::function<void(QPainter&)>& draw)
{
    QImage image(kW, kH, QImage::Format_RGB32);
    {
        // The painter lives in a block of its own: it must have finished with the image before the
        // image is converted and saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    const QImage reduced = image.convertToFormat(QImage::Format_RGB888);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    // For PNG the last argument trades file size against effort, not picture quality: low values
    // compress harder and no pixel changes.
    if (!reduced.save(path, "PNG", 9)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Drawing the keycaps' text needs fonts, and so an application object. It also takes Qt's own
    // options out of argc and argv, which is why the arguments are counted after it.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: draw_slides <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = write(folder, "sound", sound);
    // write stands before && ok so that it runs even after a failure: if one picture cannot be
    // saved, the others are still written and the exit status is 1.
    ok = write(folder, "install", install) && ok;
    ok = write(folder, "memory", memory) && ok;
    ok = write(folder, "awake", awake) && ok;
    ok = write(folder, "safe", safe) && ok;
    ok = write(folder, "updates", updates) && ok;
    ok = write(folder, "freeze", freeze) && ok;
    ok = write(folder, "shortcuts", shortcuts) && ok;
    ok = write(folder, "native", native) && ok;
    return ok ? 0 : 1;
}
