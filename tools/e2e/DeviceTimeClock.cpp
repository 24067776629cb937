// The device-time clock: its time is the card's device time; a wait blocks
// on a device-clock waiter of its own, which unscheduling cancels.
// The Windows types come before GLib's.
#include <media/device_clock.h>

#include "DeviceTimeClock.h"

#include <map>
#include <mutex>

struct DeviceTimeClockWaits {
    std::mutex lock;
    // The entries being waited on (with their waiter) or unscheduled before
    // a wait (no waiter); each holds a reference to its entry.
    std::map<GstClockID, HCOMPAT_CLOCK_WAITER> entries;
};

struct DeviceTimeClock {
    GstClock parent;
    DeviceTimeClockWaits* waits;
};

struct DeviceTimeClockClass {
    GstClockClass parent_class;
};

G_DEFINE_TYPE(DeviceTimeClock, device_time_clock, GST_TYPE_CLOCK)

static DeviceTimeClock* self_of(GstClock* clock) {
    return reinterpret_cast<DeviceTimeClock*>(clock);
}

static GstClockTime device_time_clock_get_internal_time(GstClock*) {
    return GstClockTime(CompatMedia_DeviceClockNanos(0));
}

static GstClockReturn device_time_clock_wait(GstClock* clock, GstClockEntry* entry,
                                             GstClockTimeDiff* jitter) {
    DeviceTimeClockWaits* w = self_of(clock)->waits;
    const GstClockTime target = GST_CLOCK_ENTRY_TIME(entry);
    HCOMPAT_CLOCK_WAITER waiter = nullptr;
    {
        std::lock_guard<std::mutex> guard(w->lock);
        if (w->entries.count(entry))
            return GST_CLOCK_UNSCHEDULED; // unscheduled before the wait
        waiter = CompatMedia_CreateDeviceClockWaiter();
        w->entries[entry] = waiter;
        gst_clock_id_ref(entry);
    }
    const GstClockTime now = device_time_clock_get_internal_time(clock);
    if (jitter)
        *jitter = GST_CLOCK_DIFF(target, now);
    GstClockReturn result = GST_CLOCK_EARLY;
    if (target > now)
        result = CompatMedia_WaitDeviceClock(waiter, 0, LONGLONG(target)) ? GST_CLOCK_OK
                                                                          : GST_CLOCK_UNSCHEDULED;
    std::lock_guard<std::mutex> guard(w->lock);
    w->entries.erase(entry);
    CompatMedia_DestroyDeviceClockWaiter(waiter);
    gst_clock_id_unref(entry);
    return result;
}

static GstClockReturn device_time_clock_wait_async(GstClock*, GstClockEntry*) {
    return GST_CLOCK_UNSUPPORTED;
}

static void device_time_clock_unschedule(GstClock* clock, GstClockEntry* entry) {
    DeviceTimeClockWaits* w = self_of(clock)->waits;
    std::lock_guard<std::mutex> guard(w->lock);
    auto found = w->entries.find(entry);
    if (found == w->entries.end()) {
        w->entries[entry] = nullptr;
        gst_clock_id_ref(entry);
    } else if (found->second) {
        CompatMedia_CancelDeviceClockWaiter(found->second);
    }
}

static void device_time_clock_finalize(GObject* object) {
    DeviceTimeClock* self = reinterpret_cast<DeviceTimeClock*>(object);
    for (auto& [entry, waiter] : self->waits->entries)
        gst_clock_id_unref(entry); // only entries unscheduled before a wait are left
    delete self->waits;
    G_OBJECT_CLASS(device_time_clock_parent_class)->finalize(object);
}

static void device_time_clock_class_init(DeviceTimeClockClass* klass) {
    GstClockClass* clock_class = GST_CLOCK_CLASS(klass);
    clock_class->get_internal_time = device_time_clock_get_internal_time;
    clock_class->wait = device_time_clock_wait;
    clock_class->wait_async = device_time_clock_wait_async;
    clock_class->unschedule = device_time_clock_unschedule;
    G_OBJECT_CLASS(klass)->finalize = device_time_clock_finalize;
}

static void device_time_clock_init(DeviceTimeClock* self) {
    self->waits = new DeviceTimeClockWaits;
    GST_OBJECT_FLAG_SET(self, GST_CLOCK_FLAG_CAN_DO_SINGLE_SYNC);
}

GstClock* device_time_clock_new() {
    return GST_CLOCK(
        g_object_new(device_time_clock_get_type(), "name", "DeviceTimeClock", nullptr));
}
