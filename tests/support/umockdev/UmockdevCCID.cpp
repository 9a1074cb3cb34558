#include "UmockdevCCID.h"
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

// One emulated device: its token, the URBs in flight and the URBs done.
struct UmockdevCCID::Device {
    std::shared_ptr<SimCCIDToken> Token;
    std::string SysPath;     // /sys/devices/... as umockdev knows it
    std::string DevNode;     // /dev/bus/usb/BBB/DDD
    UMockdevIoctlBase *Handler = nullptr;
    std::mutex Mu;
    struct Urb {
        UMockdevIoctlData *UrbData;
        UMockdevIoctlData *Buffer;
    };
    std::deque<Urb> Pending;
    std::deque<Urb> Done;
    bool Gone = false;
    bool KeepsTransfers = false;   // gone with its transfers, which never end
    std::atomic<bool> HeldByOther{false};   // read by the ioctl handler
    int Requests = 0;
    // The node is a FIFO this side keeps full, so that poll on it, as on a real usbfs node,
    // says "writable" only while a finished URB waits to be reaped or the device is gone.
    int Signal = -1;
    bool Signalled = true;
};

struct UmockdevCCID::Impl {
    UMockdevTestbed *Bed = nullptr;
    std::map<std::string, std::unique_ptr<Device>> Devices;   // by device node
    std::mutex Mu;
    // Answers that come later (a slow token, a card change) finish their URBs here.
    std::thread Ticker;
    std::mutex TickMu;
    std::condition_variable TickCv;
    bool Stopping = false;
};

namespace {

void PutHex(std::string &s, const SimBytes &b)
{
    char h[3];
    for (uint8_t c : b) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
}

SimBytes Descriptors(SimCCIDToken &t)
{
    SimBytes d = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40,
                  (uint8_t)t.VendorID, (uint8_t)(t.VendorID >> 8), (uint8_t)t.ProductID, (uint8_t)(t.ProductID >> 8),
                  0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    SimBytes cls = t.ClassDescriptor();
    uint16_t total = (uint16_t)(9 + 9 + cls.size() + 3 * 7);
    SimBytes cfg = {0x09, 0x02, (uint8_t)total, (uint8_t)(total >> 8), 0x01, 0x01, 0x00, 0x80, 0x32};
    SimBytes itf = {0x09, 0x04, 0x00, 0x00, 0x03, 0x0B, 0x00, 0x00, 0x00};
    SimBytes eps = {0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x82, 0x02,
                    0x40, 0x00, 0x00, 0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x18};
    d.insert(d.end(), cfg.begin(), cfg.end());
    d.insert(d.end(), itf.begin(), itf.end());
    d.insert(d.end(), cls.begin(), cls.end());
    d.insert(d.end(), eps.begin(), eps.end());
    return d;
}

void Complete(UMockdevIoctlClient *client, long res, int err)
{
    umockdev_ioctl_client_complete(client, res, err);
}

// Writes the result fields of a finished URB into the client's copy.
void FinishUrb(UmockdevCCID::Device::Urb &u, int status, int actual)
{
    struct usbdevfs_urb *urb = (struct usbdevfs_urb *)u.UrbData->data;
    urb->status = status;
    urb->actual_length = actual;
    umockdev_ioctl_data_update(u.UrbData, offsetof(struct usbdevfs_urb, status), (guint8 *)&urb->status,
                               sizeof urb->status);
    umockdev_ioctl_data_update(u.UrbData, offsetof(struct usbdevfs_urb, actual_length),
                               (guint8 *)&urb->actual_length, sizeof urb->actual_length);
}

// Moves the in-URBs that the token can answer now to the done list.
void Pump(UmockdevCCID::Device &d)
{
    for (auto it = d.Pending.begin(); it != d.Pending.end();) {
        struct usbdevfs_urb *urb = (struct usbdevfs_urb *)it->UrbData->data;
        SimBytes b;
        int got = 0;
        if (urb->type == USBDEVFS_URB_TYPE_BULK)
            got = d.Token->ReadBulkIn(b, 0);
        else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT)
            got = d.Token->ReadInterrupt(b, 0);
        if (!got) {
            ++it;
            continue;
        }
        int n = (int)b.size();
        if (n > urb->buffer_length)
            n = urb->buffer_length;   // a real bus would report an overflow; the test sizes its buffers
        if (n > 0 && it->Buffer)
            umockdev_ioctl_data_update(it->Buffer, 0, b.data(), n);
        FinishUrb(*it, 0, n);
        d.Done.push_back(*it);
        it = d.Pending.erase(it);
    }
}

// Empties the node's FIFO while there is something to reap (poll: writable), fills it
// otherwise. Under d.Mu.
void SignalLocked(UmockdevCCID::Device &d)
{
    if (d.Signal < 0)
        return;
    bool want = (d.Gone && !d.KeepsTransfers) || !d.Done.empty();
    if (want == d.Signalled)
        return;
    char buf[4096];
    if (want) {
        while (read(d.Signal, buf, sizeof buf) > 0) {
        }
    } else {
        memset(buf, 0, sizeof buf);
        while (write(d.Signal, buf, sizeof buf) > 0) {
        }
    }
    d.Signalled = want;
}

gboolean HandleIoctl(UmockdevCCID::Device &d, UMockdevIoctlClient *client)
{
    d.Requests++;
    gulong req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *err = nullptr;

    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &err);
        if (!data) {
            g_clear_error(&err);
            Complete(client, -1, EFAULT);
            return TRUE;
        }
        uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_data_update(data, 0, (guint8 *)&caps, sizeof caps);
        Complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GETDRIVER:
        Complete(client, -1, ENODATA);   // no kernel driver holds the interface
        return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
        if (d.HeldByOther) {
            Complete(client, -1, EBUSY);
            return TRUE;
        }
        Complete(client, d.Gone ? -1 : 0, d.Gone ? ENODEV : 0);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
        if (d.Gone)
            Complete(client, -1, ENODEV);
        else
            Complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        if (d.Gone) {
            Complete(client, -1, ENODEV);
            return TRUE;
        }
        UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), &err);
        if (!data) {
            g_clear_error(&err);
            Complete(client, -1, EFAULT);
            return TRUE;
        }
        struct usbdevfs_urb *urb = (struct usbdevfs_urb *)data->data;
        UMockdevIoctlData *buf = nullptr;
        if (urb->buffer_length > 0) {
            buf = umockdev_ioctl_data_resolve(data, offsetof(struct usbdevfs_urb, buffer), urb->buffer_length, &err);
            g_clear_error(&err);
        }
        UmockdevCCID::Device::Urb u = {umockdev_ioctl_data_ref(data), buf ? umockdev_ioctl_data_ref(buf) : nullptr};
        if ((urb->endpoint & 0x80) == 0 && urb->type == USBDEVFS_URB_TYPE_BULK) {
            SimBytes out;
            if (buf)
                out.assign(buf->data, buf->data + urb->buffer_length);
            d.Token->WriteBulkOut(out);
            FinishUrb(u, 0, urb->buffer_length);
            d.Done.push_back(u);
        } else if (urb->endpoint & 0x80) {
            d.Pending.push_back(u);
        } else {
            // control and other out transfers: accepted, nothing to say
            FinishUrb(u, 0, urb->buffer_length);
            d.Done.push_back(u);
        }
        Complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        if (d.Gone && d.KeepsTransfers) {
            Complete(client, -1, ENODEV);
            return TRUE;
        }
        gulong target = *(gulong *)arg->data;
        for (auto it = d.Pending.begin(); it != d.Pending.end(); ++it) {
            if (it->UrbData->client_addr == target) {
                FinishUrb(*it, -ENOENT, 0);
                d.Done.push_back(*it);
                d.Pending.erase(it);
                Complete(client, 0, 0);
                return TRUE;
            }
        }
        Complete(client, -1, EINVAL);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (!d.Gone)
            Pump(d);
        if (d.Done.empty() || (d.Gone && d.KeepsTransfers)) {
            Complete(client, -1, d.Gone && d.Pending.empty() ? ENODEV : EAGAIN);
            return TRUE;
        }
        if (d.Gone && !d.Pending.empty()) {
            // the device left: every transfer in flight ends
            for (auto &u : d.Pending) {
                FinishUrb(u, -ENODEV, 0);
                d.Done.push_back(u);
            }
            d.Pending.clear();
        }
        UmockdevCCID::Device::Urb u = d.Done.front();
        d.Done.pop_front();
        UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &err);
        g_clear_error(&err);
        if (data)
            umockdev_ioctl_data_set_ptr(data, 0, u.UrbData);
        Complete(client, 0, 0);
        umockdev_ioctl_data_unref(u.UrbData);
        if (u.Buffer)
            umockdev_ioctl_data_unref(u.Buffer);
        return TRUE;
    }
    default:
        Complete(client, -1, ENOTTY);
        return TRUE;
    }
}

// umockdev ends the whole program when a listener's queue of uevents is full (each
// listener of the test bed is a datagram socket that holds net.unix.max_dgram_qlen of them,
// 10 by default), where the kernel would only drop the event for that listener; a program
// on a busy machine reads its queue late. So a uevent is sent once every listener has room
// for it. Bounded: a listener that never reads again is then shown by umockdev's own end.
void WaitListenersHaveRoom(UMockdevTestbed *Bed)
{
    gchar *root = umockdev_testbed_get_root_dir(Bed);
    std::string pattern = std::string(root) + "/event[0-9]*";
    g_free(root);
    glob_t gl;
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &gl) != 0)
        return;
    for (size_t i = 0; i < gl.gl_pathc; i++) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (strlen(gl.gl_pathv[i]) >= sizeof a.sun_path)
            continue;
        strcpy(a.sun_path, gl.gl_pathv[i]);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // writable while the listener's queue has room (the kernel wakes the poll when the
        // listener reads)
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, 30000);
        }
        close(fd);
    }
    globfree(&gl);
}

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    UmockdevCCID::Device &d = *(UmockdevCCID::Device *)user;
    std::lock_guard<std::mutex> l(d.Mu);
    gboolean r = HandleIoctl(d, client);
    if (!d.Gone)
        Pump(d);   // answers the token gave at once
    SignalLocked(d);
    return r;
}

}  // namespace

UmockdevCCID::UmockdevCCID() : impl(new Impl)
{
    impl->Bed = umockdev_testbed_new();
    impl->Ticker = std::thread([this] {
        std::unique_lock<std::mutex> tl(impl->TickMu);
        while (!impl->Stopping) {
            impl->TickCv.wait_for(tl, std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> l(impl->Mu);
            for (auto &kv : impl->Devices) {
                Device &d = *kv.second;
                std::lock_guard<std::mutex> dl(d.Mu);
                if (!d.Gone && !d.Pending.empty())
                    Pump(d);
                SignalLocked(d);
            }
        }
    });
}

UmockdevCCID::~UmockdevCCID()
{
    {
        std::lock_guard<std::mutex> tl(impl->TickMu);
        impl->Stopping = true;
    }
    impl->TickCv.notify_all();
    impl->Ticker.join();
    for (auto &kv : impl->Devices) {
        std::lock_guard<std::mutex> l(kv.second->Mu);
        kv.second->Gone = true;
    }
    if (impl->Bed)
        g_object_unref(impl->Bed);
    for (auto &kv : impl->Devices) {
        Device &d = *kv.second;
        for (auto *q : {&d.Pending, &d.Done}) {
            for (auto &u : *q) {
                umockdev_ioctl_data_unref(u.UrbData);
                if (u.Buffer)
                    umockdev_ioctl_data_unref(u.Buffer);
            }
            q->clear();
        }
        if (d.Handler)
            g_object_unref(d.Handler);
        if (d.Signal >= 0)
            close(d.Signal);
    }
}

int UmockdevCCID::InMockEnvironment()
{
    // the preload library must be there before the test bed is made
    const char *p = getenv("LD_PRELOAD");
    return p && strstr(p, "libumockdev-preload") ? 1 : 0;
}

int UmockdevCCID::Plug(std::shared_ptr<SimCCIDToken> Token, int Bus, int Address, bool HeldByOther)
{
    {
        // A token unplugged from this place before: its handler makes way for the new one
        // (it stays, answering nothing, until the test bed goes).
        char oldNode[64];
        snprintf(oldNode, sizeof oldNode, "/dev/bus/usb/%03d/%03d", Bus, Address);
        std::lock_guard<std::mutex> l(impl->Mu);
        auto it = impl->Devices.find(oldNode);
        if (it != impl->Devices.end()) {
            GError *err = nullptr;
            if (!umockdev_testbed_detach_ioctl(impl->Bed, oldNode, &err))
                g_clear_error(&err);
            impl->Devices[std::string(oldNode) + "#" + std::to_string(impl->Devices.size())] = std::move(it->second);
            impl->Devices.erase(it);
        }
    }
    auto d = std::make_unique<Device>();
    d->Token = Token;
    d->HeldByOther = HeldByOther;
    char node[64], name[32];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", Bus, Address);
    snprintf(name, sizeof name, "%d-%d", Bus, Address - 1);
    d->DevNode = node;
    d->SysPath = std::string("/sys/devices/pci0000:00/0000:00:14.0/usb") + std::to_string(Bus) + "/" + name;
    SimBytes desc = Descriptors(*Token);
    std::string rec = "P: /devices/pci0000:00/0000:00:14.0/usb" + std::to_string(Bus) + "/" + name + "\n";
    // libusb reads the descriptors from sysfs ("descriptors" below); the node is made below,
    // before this entry, so the record names no node of its own
    char line[256];
    snprintf(line, sizeof line,
             "E: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=%x/%x/100\nE: TYPE=0/0/0\n"
             "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\nE: SUBSYSTEM=usb\n",
             node, Token->VendorID, Token->ProductID, Bus, Address, (Bus - 1) * 128 + Address - 1);
    rec += line;
    snprintf(line, sizeof line,
             "A: busnum=%d\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=0100\n"
             "A: bDeviceClass=00\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces= 1\n"
             "A: speed=12\nA: devpath=%d\n",
             Bus, Address, Token->VendorID, Token->ProductID, Address - 1);
    rec += line;
    rec += "A: manufacturer=" + Token->Manufacturer + "\n";
    rec += "A: product=" + Token->Product + "\n";
    if (!Token->Serial.empty())
        rec += "A: serial=" + Token->Serial + "\n";
    rec += "H: descriptors=";
    PutHex(rec, desc);
    rec += "\n";

    // A real usbfs node answers from the moment the device can be found, so the order is:
    // the node and its ioctl handler first, then the sysfs entry (from which libusb's
    // device-list pass finds the node and may open it at once), then the uevent. A node
    // opened before its handler listens would be answered by umockdev's default handler
    // (every URB fails), or, between the handler's bind and listen, end the program.
    {
        gchar *root = umockdev_testbed_get_root_dir(impl->Bed);
        std::string path = std::string(root) + node;
        g_free(root);
        std::string dir = path.substr(0, path.rfind('/'));
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
            fprintf(stderr, "umockdev: cannot make %s: %s\n", dir.c_str(), strerror(errno));
            return 0;
        }
        // (a node left by a token unplugged from this place before makes way)
        if ((unlink(path.c_str()) == 0 || errno == ENOENT) && mkfifo(path.c_str(), 0666) == 0)
            d->Signal = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (d->Signal < 0) {
            fprintf(stderr, "umockdev: no FIFO at %s: %s\n", path.c_str(), strerror(errno));
            return 0;
        }
        d->Signalled = true;
        SignalLocked(*d);   // nothing to reap yet
    }
    GError *err = nullptr;
    d->Handler = umockdev_ioctl_base_new();
    g_signal_connect(d->Handler, "handle-ioctl", G_CALLBACK(OnIoctl), d.get());
    if (!umockdev_testbed_attach_ioctl(impl->Bed, node, d->Handler, &err)) {
        fprintf(stderr, "umockdev attach: %s\n", err ? err->message : "failed");
        g_clear_error(&err);
        g_object_unref(d->Handler);
        close(d->Signal);
        return 0;
    }
    Device *added = d.get();
    {
        // listed before it can be found: the ticker finishes its late answers from the start
        std::lock_guard<std::mutex> l(impl->Mu);
        impl->Devices[node] = std::move(d);
    }
    if (!umockdev_testbed_add_from_string(impl->Bed, rec.c_str(), &err)) {
        fprintf(stderr, "umockdev: %s\n", err ? err->message : "add failed");
        g_clear_error(&err);
        std::lock_guard<std::mutex> l(added->Mu);
        added->Gone = true;   // never visible; its handler answers ENODEV until the bed goes
        SignalLocked(*added);
        return 0;
    }
    WaitListenersHaveRoom(impl->Bed);
    umockdev_testbed_uevent(impl->Bed, added->SysPath.c_str(), "add");
    return 1;
}

void UmockdevCCID::Unplug(int Bus, int Address, bool KeepsTransfers)
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", Bus, Address);
    Device *d;
    {
        std::lock_guard<std::mutex> l(impl->Mu);
        auto it = impl->Devices.find(node);
        if (it == impl->Devices.end())
            return;
        d = it->second.get();
    }
    {
        std::lock_guard<std::mutex> l(d->Mu);
        d->Gone = true;
        d->KeepsTransfers = KeepsTransfers;
        SignalLocked(*d);
    }
    d->Token->WakeAll();
    WaitListenersHaveRoom(impl->Bed);
    umockdev_testbed_uevent(impl->Bed, d->SysPath.c_str(), "remove");
    umockdev_testbed_remove_device(impl->Bed, d->SysPath.c_str());
}

void UmockdevCCID::SetHeldByOther(int Bus, int Address, bool Held)
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", Bus, Address);
    std::lock_guard<std::mutex> l(impl->Mu);
    auto it = impl->Devices.find(node);
    if (it != impl->Devices.end())
        it->second->HeldByOther = Held;
}

int UmockdevCCID::RequestCount()
{
    std::lock_guard<std::mutex> l(impl->Mu);
    int n = 0;
    for (auto &kv : impl->Devices) {
        std::lock_guard<std::mutex> dl(kv.second->Mu);
        n += kv.second->Requests;
    }
    return n;
}

std::shared_ptr<SimCCIDToken> UmockdevCCID::PlugNew(int Bus, int Address, const std::string &Serial, bool HeldByOther)
{
    auto token = std::make_shared<SimCCIDToken>();
    if (!Serial.empty())
        token->Serial = Serial;
    return Plug(token, Bus, Address, HeldByOther) ? token : nullptr;
}

TVarnoUSBDeviceHostICCD *UmockdevCCID::HostAt(TVarnoUSBListBase &List, uint32_t Index)
{
    auto *d = (TVarnoUSBDeviceBase *)List.DeviceList.GetItem(Index);
    return d ? d->GetHostICCD() : nullptr;
}
