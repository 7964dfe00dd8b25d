/*
 * Defines the constructor and destructor, which add nothing to QWidget's.
 */
#include "view/window/call_screen_page.h"

namespace ui {

CallScreenPage::CallScreenPage(QWidget* parent) : QWidget(parent) {}

CallScreenPage::~CallScreenPage() = default;

} // namespace ui
