#pragma once
// Process-wide scaling values taken from the window's logical size: one hundredth of its width
// and of its height. Absent until first computed; every computation overwrites them.

#include <QSizeF>

#include <optional>

class QWidget;

class SizeConfig {
  public:
    // From the logical size of the window that holds `widget` (title bar included).
    static void init(const QWidget* widget);
    static void initFromSize(QSizeF windowSize);

    static bool isInitialized() { return _units.has_value(); }
    // 0 until initialised.
    static double horizontalUnit() { return _units ? _units->width() : 0.0; }
    static double verticalUnit() { return _units ? _units->height() : 0.0; }

    // Tests start from the absent state.
    static void reset() { _units.reset(); }

  private:
    static inline std::optional<QSizeF> _units;
};
