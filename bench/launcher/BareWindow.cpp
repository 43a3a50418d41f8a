// The yardstick of the launcher's first frame: a bare Qt Quick window as
// large as the launcher's, one rectangle and one text, drawn by the same
// software renderer. A program of its own that links Qt Quick and nothing
// else, so that its start costs what any Qt Quick window costs.

#include <QColor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QUrl>

int main(int argc, char** argv)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setColor(QColor(20, 18, 26));
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nRectangle { width: 560; height: 250; color: \"#14121a\"\n"
                      "  Text { anchors.centerIn: parent; text: \"MTGO is ready.\"; color: \"white\"; font.pixelSize: 17 } }",
                      QUrl());
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root)
        return 1;
    view.setContent(QUrl(), &component, root);
    view.resize(560, 250);
    view.show();
    return app.exec();
}
