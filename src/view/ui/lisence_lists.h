#pragma once
// The first entry of the main menu: a text button "ライセンス一覧を表示" that opens the licence
// list by itself. Choosing the rest of the entry chooses the menu entry (value "licenses").

#include <QWidget>

#include <functional>

class QPushButton;

class LisenceLists : public QWidget {
    Q_OBJECT
  public:
    // `openLicenses` is given the widget from whose position the page is pushed.
    explicit LisenceLists(std::function<void(QWidget* from)> openLicenses, QWidget* parent = nullptr);

    QPushButton* button() const { return _button; }

  signals:
    // The entry was chosen elsewhere than on its button.
    void chosen();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::function<void(QWidget* from)> _openLicenses;
    QPushButton* _button = nullptr;
};
