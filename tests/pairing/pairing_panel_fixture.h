#pragma once
// A pairing panel in a plain window, over a fake network whose one address is 192.168.1.10.

#include "fake_network_info.h"

#include "view/server_launch/parent_widget.h"

#include <QSize>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

class PairingPanelFixture : public ::testing::Test {
  protected:
    PairingPanelFixture(QSize windowSize, std::chrono::milliseconds discoveryInterval)
        : _windowSize(windowSize), _discoveryInterval(discoveryInterval) {}

    void SetUp() override {
        network->listing = "4: eth0    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0";
        window.resize(_windowSize);
    }
    // The panels go first (they would ask again), then answers still to come are awaited.
    void TearDown() override {
        for (auto* panel : window.findChildren<ParentWidget*>(Qt::FindDirectChildrenOnly))
            delete panel;
        network->holdLookups = false;
        network->releaseLookups();
        EXPECT_TRUE(QTest::qWaitFor([&] { return network->idle(); }, 10000));
    }

    ParentWidget* showPanel() { return showPanel(_discoveryInterval); }
    ParentWidget* showPanel(std::chrono::milliseconds discoveryInterval) {
        auto* panel = new ParentWidget(network, &window, discoveryInterval);
        panel->resize(window.size());
        window.show();
        return panel;
    }

    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    QWidget window;

  private:
    QSize _windowSize;
    std::chrono::milliseconds _discoveryInterval;
};
