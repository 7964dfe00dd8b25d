#pragma once
// The pairing panel: owns the address model for as long as it is on screen and holds the visible
// content (ChildWidget), which the model's changes rebuild.

#include "platform/net/network_info.h"

#include <QWidget>

#include <chrono>
#include <memory>

class BrowserPairingPanel;
class ChildWidget;
class IPAddressInfo;

class ParentWidget : public QWidget {
    Q_OBJECT
  public:
    // Without a network service, the platform's own is used.
    explicit ParentWidget(std::shared_ptr<net::NetworkInfo> networkInfo = nullptr, QWidget* parent = nullptr,
                          std::chrono::milliseconds discoveryInterval = std::chrono::seconds(1));
    ~ParentWidget() override;

    IPAddressInfo& addressInfo() const { return *_addressInfo; }
    ChildWidget* content() const { return _content; }
    BrowserPairingPanel* browserPairing() const { return _browserPairing; }

  private:
    std::unique_ptr<IPAddressInfo> _addressInfo;
    ChildWidget* _content = nullptr;
    BrowserPairingPanel* _browserPairing = nullptr;
};
