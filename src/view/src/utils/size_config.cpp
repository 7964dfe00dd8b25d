/*
 * Stores a hundredth of the window's size, 12.8 by 7.2 for 1280 by 720; a null widget changes
 * nothing.
 */
#include "view/src/utils/size_config.h"

#include <QWidget>

void SizeConfig::init(const QWidget* widget) {
    if (!widget)
        return;
    initFromSize(QSizeF(widget->window()->size()));
}

void SizeConfig::initFromSize(QSizeF windowSize) {
    _units = QSizeF(windowSize.width() / 100.0, windowSize.height() / 100.0);
}
