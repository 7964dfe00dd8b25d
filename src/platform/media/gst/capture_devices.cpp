#include "platform/media/gst/capture_devices.h"

#include "platform/media/gst/gst_runtime.h"

#include <algorithm>
#include <set>
#include <string>

namespace media::gst {

CaptureDevices& CaptureDevices::instance() {
    // Never destroyed: stopping providers while the process exits would race their own threads.
    static CaptureDevices* directory = [] {
        ensureGstreamerInitialized();
        return new CaptureDevices();
    }();
    return *directory;
}

void CaptureDevices::startProviders(const char* deviceClass) {
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    for (GList* item = factories; item; item = item->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(item->data);
        if (!gst_device_provider_factory_has_classes(factory, deviceClass))
            continue;
        // One provider per factory for the whole process: the same object every time.
        GstDeviceProvider* provider = gst_device_provider_factory_get(factory);
        if (!provider)
            continue;
        if (std::find(_started.begin(), _started.end(), provider) != _started.end()) {
            gst_object_unref(provider);
            continue;
        }
        if (!gst_device_provider_start(provider)) {
            gst_object_unref(provider);
            continue; // tried again at the next listing
        }
        // Nobody reads its device messages: a flushing bus drops them instead of queueing them.
        GstBus* bus = gst_device_provider_get_bus(provider);
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
        _started.push_back(provider);
    }
    gst_plugin_feature_list_free(factories);
    // Keep the providers' rank order, as the device monitor does.
    std::stable_sort(_started.begin(), _started.end(), [](GstDeviceProvider* a, GstDeviceProvider* b) {
        GstDeviceProviderFactory* fa = gst_device_provider_get_factory(a);
        GstDeviceProviderFactory* fb = gst_device_provider_get_factory(b);
        return gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(fa)) >
               gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(fb));
    });
}

std::vector<GstDevice*> CaptureDevices::list(const char* deviceClass) {
    startProviders(deviceClass);

    // A provider may hide another that lists the same devices (PulseAudio hides ALSA).
    std::set<std::string> hidden;
    for (GstDeviceProvider* provider : _started) {
        gchar** names = gst_device_provider_get_hidden_providers(provider);
        for (gchar** name = names; name && *name; ++name)
            hidden.insert(*name);
        g_strfreev(names);
    }

    std::vector<GstDevice*> devices;
    for (GstDeviceProvider* provider : _started) {
        GstDeviceProviderFactory* factory = gst_device_provider_get_factory(provider);
        if (hidden.count(GST_OBJECT_NAME(factory)))
            continue;
        GList* found = gst_device_provider_get_devices(provider); // a started one answers from its list
        for (GList* item = found; item; item = item->next) {
            auto* device = GST_DEVICE(item->data);
            if (gst_device_has_classes(device, deviceClass))
                devices.push_back(GST_DEVICE(gst_object_ref(device)));
        }
        g_list_free_full(found, gst_object_unref);
    }
    return devices;
}

} // namespace media::gst
