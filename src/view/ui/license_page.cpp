/*
 * Builds a page with a centred heading above a splitter, the component list on its left and a
 * read-only text on its right. The list is filled from licenseCatalog(), and a change of its
 * current row puts licenseText() of the matching entry into the text view. The accessors read back
 * from the labels and the text view, so they give what is shown.
 */
#include "view/ui/license_page.h"

#include "view/ui/license_catalog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>

namespace ui {

LicensePage::LicensePage(const QString& applicationName, const QString& applicationVersion, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);

    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("applicationIcon"));
    _icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
    _icon->setAlignment(Qt::AlignCenter);
    column->addWidget(_icon);

    _name = new QLabel(applicationName, this);
    _name->setObjectName(QStringLiteral("applicationName"));
    QFont nameFont = _name->font();
    nameFont.setPixelSize(22);
    nameFont.setWeight(QFont::Bold);
    _name->setFont(nameFont);
    _name->setAlignment(Qt::AlignCenter);
    column->addWidget(_name);

    _version = new QLabel(applicationVersion, this);
    _version->setObjectName(QStringLiteral("applicationVersion"));
    _version->setAlignment(Qt::AlignCenter);
    column->addWidget(_version);

    auto* poweredBy = new QLabel(QStringLiteral("Powered by Qt"), this);
    poweredBy->setAlignment(Qt::AlignCenter);
    column->addWidget(poweredBy);
    column->addSpacing(8);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    _components = new QListWidget(splitter);
    _components->setObjectName(QStringLiteral("licenseComponents"));
    // Row n must stay catalog entry n, because the handler below looks the text up by row. Sorting
    // or filtering the list would break that.
    for (const LicenseEntry& entry : licenseCatalog())
        _components->addItem(entry.component + QStringLiteral("\n") + entry.license);
    _components->setSpacing(2);
    _text = new QPlainTextEdit(splitter);
    _text->setObjectName(QStringLiteral("licenseText"));
    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    column->addWidget(splitter, 1);

    connect(_components, &QListWidget::currentRowChanged, this, [this](int row) {
        const auto& catalog = licenseCatalog();
        // The list reports row -1 when nothing is current. Cast to size_t, that would become a
        // huge index, so the range is tested first.
        if (row >= 0 && row < static_cast<int>(catalog.size()))
            _text->setPlainText(licenseText(catalog[static_cast<size_t>(row)]));
    });
    // Comes after the connect, since this change from no row to row 0 is what loads the first
    // text.
    _components->setCurrentRow(0);
}

QString LicensePage::applicationName() const {
    return _name->text();
}
QString LicensePage::applicationVersion() const {
    return _version->text();
}
QString LicensePage::shownText() const {
    return _text->toPlainText();
}

} // namespace ui
