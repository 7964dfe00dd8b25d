/*
 * Puts together the pairing panel: one address model, and below each other the two widgets that
 * hold a reference to it. The model is therefore made before them and destroyed after them.
 */
#include "view/server_launch/parent_widget.h"

#include "models/logic/ip_address_info.h"
#include "platform/net/system_network_info.h"
#include "platform/settings/app_settings.h"
#include "view/server_launch/browser_pairing_panel.h"
#include "view/server_launch/child_widget.h"

#include <QVBoxLayout>

ParentWidget::ParentWidget(std::shared_ptr<net::NetworkInfo> networkInfo, QWidget* parent,
                           std::chrono::milliseconds discoveryInterval)
    : QWidget(parent) {
    if (!networkInfo)
        networkInfo = std::make_shared<net::SystemNetworkInfo>();
    _addressInfo = std::make_unique<IPAddressInfo>(std::move(networkInfo), discoveryInterval);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _content = new ChildWidget(*_addressInfo, this);
    layout->addWidget(_content);
    _browserPairing = new BrowserPairingPanel(*_addressInfo, settings::signalingServerPort(), this);
    layout->addWidget(_browserPairing);
}

// The contents go first: they read the model until it is gone.
ParentWidget::~ParentWidget() {
    // QWidget would delete its children itself, but only after the member _addressInfo is gone,
    // leaving them with a dangling reference. Deleting a child here also takes it off the parent's
    // list, so it is not deleted twice.
    delete _browserPairing;
    _browserPairing = nullptr;
    delete _content;
    _content = nullptr;
}
