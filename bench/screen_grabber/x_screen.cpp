/*
 * Finds a process's window and copies screen pixels, both over one X connection. grab asks
 * imageOfSize for a shared-memory image of exactly the wanted size, which is built on first use
 * and kept in _images, then has the server fill it. The QImage it returns points into that
 * segment, so it must not outlive the XScreen. A rectangle from windowOfProcess can go straight to
 * grab, which refuses it when part of it lies off the screen.
 */
#include "x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <stdexcept>

// Owns one segment and the XImage over it. The destructor also copes with a half-built object,
// because imageOfSize sets shmaddr only once shmat has succeeded.
struct XScreen::SharedImage {
    Display* display = nullptr;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;

    ~SharedImage() {
        if (segment.shmaddr) {
            XShmDetach(display, &segment);
            // XShmDetach only queues a request; the sync has the server handle it before the
            // memory is unmapped here.
            XSync(display, False);
            shmdt(segment.shmaddr);
        }
        if (image) {
            image->data = nullptr; // the segment, not malloc'd memory
            XDestroyImage(image);
        }
    }
};

namespace {
// Xlib's default handler ends the process on any error; a window that vanished between two calls
// is no reason to stop measuring.
int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}
} // namespace

XScreen::XScreen() {
    // The handler applies to the whole process, not just to this connection.
    XSetErrorHandler(ignoreXError);
    _display = XOpenDisplay(nullptr);
    if (!_display)
        throw std::runtime_error("cannot open the X display named by DISPLAY");
    if (!XShmQueryExtension(_display))
        throw std::runtime_error("the X server has no MIT-SHM extension");
}

XScreen::~XScreen() {
    // The images go first, since detaching them still needs the open display.
    _images.clear();
    XCloseDisplay(_display);
}

QSize XScreen::size() const {
    const int screen = DefaultScreen(_display);
    return {DisplayWidth(_display, screen), DisplayHeight(_display, screen)};
}

std::optional<QRect> XScreen::windowOfProcess(long pid) const {
    const Window root = DefaultRootWindow(_display);
    // True means the atom is looked up but not created; None tells that no client has ever named
    // this property, so no window can match.
    const Atom pidAtom = XInternAtom(_display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return std::nullopt;
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(_display, root, &rootReturn, &parent, &children, &count))
        return std::nullopt;
    std::optional<QRect> best;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(_display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(_display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) != Success)
            continue;
        // Xlib hands back format 32 items as an array of long, even where long has 64 bits, hence
        // the cast.
        const bool matches =
            data && items == 1 && format == 32 && long(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data)
            XFree(data);
        if (!matches)
            continue;
        // The attributes give the border's outer corner but the size without the border: x 100
        // with a border of 2 starts the content at 102.
        const QRect rect(attributes.x + attributes.border_width, attributes.y + attributes.border_width,
                         attributes.width, attributes.height);
        if (!best || rect.width() * rect.height() > best->width() * best->height())
            best = rect;
    }
    if (children)
        XFree(children);
    return best;
}

XScreen::SharedImage& XScreen::imageOfSize(QSize size) {
    // If a step below throws, the slot stays null and the next call for this size tries again.
    auto& slot = _images[{size.width(), size.height()}];
    if (slot)
        return *slot;
    auto shared = std::make_unique<SharedImage>();
    shared->display = _display;
    const int screen = DefaultScreen(_display);
    shared->image = XShmCreateImage(_display, DefaultVisual(_display, screen), DefaultDepth(_display, screen),
                                    ZPixmap, nullptr, &shared->segment, size.width(), size.height());
    if (!shared->image || shared->image->bits_per_pixel != 32)
        throw std::runtime_error("the X screen is not 32 bits per pixel");
    shared->segment.shmid =
        shmget(IPC_PRIVATE, size_t(shared->image->bytes_per_line) * size.height(), IPC_CREAT | 0600);
    if (shared->segment.shmid < 0)
        throw std::runtime_error("shmget failed");
    void* address = shmat(shared->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // The id isn't marked for removal yet at this point, so without this the segment would
        // outlive the process.
        shmctl(shared->segment.shmid, IPC_RMID, nullptr);
        throw std::runtime_error("shmat failed");
    }
    shared->segment.shmaddr = static_cast<char*>(address);
    shared->image->data = shared->segment.shmaddr;
    shared->segment.readOnly = False;
    XShmAttach(_display, &shared->segment);
    // Waits until the server has handled the attach, which must come before the id is marked for
    // removal.
    XSync(_display, False);
    // Marked for removal now, so the segment goes with the last of us and the X server, however we end.
    shmctl(shared->segment.shmid, IPC_RMID, nullptr);
    slot = std::move(shared);
    return *slot;
}

QImage XScreen::grab(const QRect& area) {
    // An area partly outside the root window would make XShmGetImage fail with an X error, so it
    // is turned away before any image is built.
    if (area.isEmpty() || !QRect(QPoint(0, 0), size()).contains(area))
        return {};
    SharedImage& shared = imageOfSize(area.size());
    if (!XShmGetImage(_display, DefaultRootWindow(_display), shared.image, area.x(), area.y(), AllPlanes))
        return {};
    return QImage(reinterpret_cast<const uchar*>(shared.image->data), area.width(), area.height(),
                  shared.image->bytes_per_line, QImage::Format_RGB32);
}
