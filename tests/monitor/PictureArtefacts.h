// Reading and keeping the pictures of the displays' tests: a pixel as a colour, a colour as text,
// a widget's picture, and the picture written to the build tree (test-artefacts/monitor), also
// four times enlarged.
#pragma once

#include "monitor/MMDIBCv.h"

#include <QDir>
#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace monitortest {

inline TColor At(const QImage& image, int x, int y) {
    const QRgb rgb = image.pixel(x, y);
    return RGBColor(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

inline std::string Hex(TColor color) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", color);
    return text;
}

// Writes the picture and a four times enlarged copy as test artefacts.
inline void Keep(const QImage& image, const std::string& name) {
    const QString dir = QStringLiteral(TESSARO_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    const QString base = dir + "/" + QString::fromStdString(name);
    EXPECT_TRUE(image.save(base + ".png"));
    image
        .scaled(image.width() * 4, image.height() * 4, Qt::IgnoreAspectRatio,
                Qt::FastTransformation)
        .save(base + "-x4.png");
}

inline QImage Grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace monitortest
