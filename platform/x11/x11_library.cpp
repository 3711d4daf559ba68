// The X11 libraries are not linked: a start that never reaches the X server
// (most do not: the selection toolbar, the clipboard and the desktop's
// screen are the only users) does not load the thirteen shared objects they
// bring, which cost every start about 3 ms of CPU in the dynamic loader.
// Each function the X11 code calls is defined here with the declaration of
// its header and forwards to the library's own, which is loaded (with the
// other X11 libraries) the first time any of them is called. Where the
// libraries are missing, or no display is named (nor in DISPLAY),
// `XOpenDisplay` answers no display without loading them, and the
// extensions' queries answer none, as with a server that lacks them; the
// other functions are only reached through a display.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace {

// The values are indices into `kSonames` and into the handles opened from it, so both lists must
// keep the same order: `Library::Xi` is 3 and `kSonames[3]` is "libXi.so.6".
enum class Library : std::size_t { X11, Xext, Xfixes, Xi, Xtst, XRes, Xrandr };

// The names carry the ABI number, as the runtime packages install them; the plain ".so" names
// usually come with the development packages only. The size must match the number of names: a slot
// left over would be null, and `dlopen` of null gives the main program's handle instead of
// failing.
constexpr std::array<const char*, 7> kSonames = {"libX11.so.6",   "libXext.so.6", "libXfixes.so.3",
                                                 "libXi.so.6",    "libXtst.so.6", "libXRes.so.1",
                                                 "libXrandr.so.2"};

// The handles, opened together the first time one is asked for.
void* handle(Library library) {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the first. A library that failed to open stays null for the life of the process, with no
  // second try. Nothing closes the handles, so the function pointers taken from them stay valid.
  static const std::array<void*, kSonames.size()> handles = [] {
    std::array<void*, kSonames.size()> opened{};
    // One failure leaves null in its own slot and the rest are still tried. RTLD_NOW makes a
    // library with unresolved functions fail here rather than in the middle of a later call, and
    // RTLD_LOCAL keeps its names out of the global lookup.
    for (std::size_t i = 0; i < kSonames.size(); ++i)
      opened[i] = ::dlopen(kSonames[i], RTLD_NOW | RTLD_LOCAL);
    return opened;
  }();
  return handles[static_cast<std::size_t>(library)];
}

// `Function` is the pointer type to cast to and must be written out at each use. Nothing checks it
// against the library: a type that differs from the real function compiles and makes the call
// undefined.
template <typename Function>
Function loaded(Library library, const char* name) {
  void* opened = handle(library);
  // The null test must come before `dlsym`: glibc takes a null handle as RTLD_DEFAULT and would
  // search the global scope, where the forwarder of the same name may be found. With a real handle
  // the search covers that library and its dependencies. A name the library lacks gives null as
  // well.
  return opened == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(opened, name));
}

using Predicate = Bool (*)(Display*, XEvent*, XPointer);

}  // namespace

extern "C" {

// The pattern of the forwarders below. The signature repeats the header's, and as both have C
// linkage the compiler rejects one whose parameters differ. Xlib's Bool and Status are plain int,
// which is why int stands in their place.
int XChangeProperty(Display* a0, Window a1, Atom a2, Atom a3, int a4, int a5,
                    const unsigned char* a6, int a7) {
  using Result = int;
  // Looked up on the first call and kept, null included, so later calls cost only the check of the
  // static and an indirect call.
  static const auto real =
      loaded<Result (*)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int)>(
          Library::X11, "XChangeProperty");
  // `Result{}` is the zero of the return type: 0, None or a null pointer. Output parameters are
  // left unwritten on this path.
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7) : Result{};
}

// The zero answer reads as False, no event matched. Xlib runs the predicate while it holds the
// display's lock, so the predicate must not call Xlib itself.
int XCheckIfEvent(Display* a0, XEvent* a1, Predicate a2, XPointer a3) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, XEvent*, Predicate, XPointer)>(Library::X11, "XCheckIfEvent");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

// Closes the connection only; the libraries stay loaded, and a later XOpenDisplay uses the same
// pointers.
int XCloseDisplay(Display* a0) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*)>(Library::X11, "XCloseDisplay");
  return real != nullptr ? real(a0) : Result{};
}

int XConvertSelection(Display* a0, Atom a1, Atom a2, Atom a3, Window a4, Time a5) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, Atom, Atom, Atom, Window, Time)>(
      Library::X11, "XConvertSelection");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5) : Result{};
}

Window XCreateSimpleWindow(Display* a0, Window a1, int a2, int a3, unsigned int a4, unsigned int a5,
                           unsigned int a6, unsigned long a7, unsigned long a8) {
  using Result = Window;
  static const auto real =
      loaded<Result (*)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int,
                        unsigned long, unsigned long)>(Library::X11, "XCreateSimpleWindow");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7, a8) : Result{};
}

int XDeleteProperty(Display* a0, Window a1, Atom a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, Atom)>(Library::X11, "XDeleteProperty");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

int XFlush(Display* a0) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*)>(Library::X11, "XFlush");
  return real != nullptr ? real(a0) : Result{};
}

// Memory that Xlib hands out must come back through here, so that the same libX11 which allocated
// it releases it.
int XFree(void* a0) {
  using Result = int;
  static const auto real = loaded<Result (*)(void*)>(Library::X11, "XFree");
  return real != nullptr ? real(a0) : Result{};
}

// With nothing to return there is no `Result`; the null test merely skips the call, as in the
// other void forwarders.
void XFreeEventData(Display* a0, XGenericEventCookie* a1) {
  static const auto real =
      loaded<void (*)(Display*, XGenericEventCookie*)>(Library::X11, "XFreeEventData");
  if (real != nullptr) real(a0, a1);
}

// The caller owns the returned name and gives it back with XFree; null means there is no name.
char* XGetAtomName(Display* a0, Atom a1) {
  using Result = char*;
  static const auto real = loaded<Result (*)(Display*, Atom)>(Library::X11, "XGetAtomName");
  return real != nullptr ? real(a0, a1) : Result{};
}

// Zero means no data was claimed. `watch_global_input` then skips the event without
// XFreeEventData, which belongs only to a claim that succeeded.
int XGetEventData(Display* a0, XGenericEventCookie* a1) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, XGenericEventCookie*)>(Library::X11, "XGetEventData");
  return real != nullptr ? real(a0, a1) : Result{};
}

// Null is the failure answer. The image is released with XDestroyImage, a macro that calls through
// a pointer stored in the image, so that needs no forwarder here.
XImage* XGetImage(Display* a0, Drawable a1, int a2, int a3, unsigned int a4, unsigned int a5,
                  unsigned long a6, int a7) {
  using Result = XImage*;
  static const auto real =
      loaded<Result (*)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long,
                        int)>(Library::X11, "XGetImage");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7) : Result{};
}

int XGetInputFocus(Display* a0, Window* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window*, int*)>(Library::X11, "XGetInputFocus");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

// Zero is None, the same answer as for a selection that nobody owns.
Window XGetSelectionOwner(Display* a0, Atom a1) {
  using Result = Window;
  static const auto real = loaded<Result (*)(Display*, Atom)>(Library::X11, "XGetSelectionOwner");
  return real != nullptr ? real(a0, a1) : Result{};
}

int XGetWindowAttributes(Display* a0, Window a1, XWindowAttributes* a2) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, Window, XWindowAttributes*)>(
      Library::X11, "XGetWindowAttributes");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

int XGetWindowProperty(Display* a0, Window a1, Atom a2, long a3, long a4, int a5, Atom a6, Atom* a7,
                       int* a8, unsigned long* a9, unsigned long* a10, unsigned char** a11) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                        unsigned long*, unsigned char**)>(Library::X11, "XGetWindowProperty");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) : Result{};
}

// The request is only queued, so the result does not tell whether the grab was granted. A key held
// by another client comes back later as a BadAccess error through the error handler, after XSync
// at the latest.
int XGrabKey(Display* a0, int a1, unsigned int a2, Window a3, int a4, int a5, int a6) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, int, unsigned int, Window, int, int, int)>(
      Library::X11, "XGrabKey");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6) : Result{};
}

// Zero is None, which Xlib also answers when `a2` asks for existing atoms only and the name has
// none.
Atom XInternAtom(Display* a0, const char* a1, int a2) {
  using Result = Atom;
  static const auto real =
      loaded<Result (*)(Display*, const char*, int)>(Library::X11, "XInternAtom");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

// Zero is no valid keycode; Xlib answers it too for a keysym that no key of the current layout
// produces.
KeyCode XKeysymToKeycode(Display* a0, KeySym a1) {
  using Result = KeyCode;
  static const auto real = loaded<Result (*)(Display*, KeySym)>(Library::X11, "XKeysymToKeycode");
  return real != nullptr ? real(a0, a1) : Result{};
}

// Blocks while the queue is empty, so a loop that must also watch other descriptors asks XPending
// first, as `watch_global_input` does.
int XNextEvent(Display* a0, XEvent* a1) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, XEvent*)>(Library::X11, "XNextEvent");
  return real != nullptr ? real(a0, a1) : Result{};
}

Display* XOpenDisplay(const char* a0) {
  // No display named, none in the environment: Xlib would answer none too,
  // and the libraries stay unloaded (a start without a desktop session).
  const char* named = a0 != nullptr && *a0 != '\0' ? a0 : std::getenv("DISPLAY");
  // With `a0` null and DISPLAY set to ":0", `named` is ":0" and the call goes on; with both null
  // or empty it ends here.
  if (named == nullptr || *named == '\0') return nullptr;
  using Result = Display*;
  // Placed after the early return because its initialisation loads the libraries. A call that
  // ended above has cached nothing, so a later one with a display named still gets through.
  static const auto real = loaded<Result (*)(const char*)>(Library::X11, "XOpenDisplay");
  // Passes `a0`, not `named`: given null or an empty name, Xlib reads DISPLAY itself.
  return real != nullptr ? real(a0) : Result{};
}

// Zero means nothing is queued, which ends a draining loop instead of leading it into a blocking
// read.
int XPending(Display* a0) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*)>(Library::X11, "XPending");
  return real != nullptr ? real(a0) : Result{};
}

// Zero is False, the extension is absent; `watch_global_input` turns that into its "XInput 2 is
// not available" error.
int XQueryExtension(Display* a0, const char* a1, int* a2, int* a3, int* a4) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, const char*, int*, int*, int*)>(Library::X11, "XQueryExtension");
  return real != nullptr ? real(a0, a1, a2, a3, a4) : Result{};
}

int XQueryPointer(Display* a0, Window a1, Window* a2, Window* a3, int* a4, int* a5, int* a6,
                  int* a7, unsigned int* a8) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*)>(
          Library::X11, "XQueryPointer");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7, a8) : Result{};
}

// The list of children stored through `a4` belongs to the caller and is released with XFree; it
// may be null for a window without children.
int XQueryTree(Display* a0, Window a1, Window* a2, Window* a3, Window** a4, unsigned int* a5) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, Window*, Window*, Window**, unsigned int*)>(Library::X11,
                                                                                      "XQueryTree");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5) : Result{};
}

int XSelectInput(Display* a0, Window a1, long a2) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, Window, long)>(Library::X11, "XSelectInput");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

int XSendEvent(Display* a0, Window a1, int a2, long a3, XEvent* a4) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, int, long, XEvent*)>(Library::X11, "XSendEvent");
  return real != nullptr ? real(a0, a1, a2, a3, a4) : Result{};
}

// Takes no display: the handler serves every connection of the process. The previous one is
// returned so that a caller can put it back, and setting null restores Xlib's default.
XErrorHandler XSetErrorHandler(XErrorHandler a0) {
  using Result = XErrorHandler;
  static const auto real = loaded<Result (*)(XErrorHandler)>(Library::X11, "XSetErrorHandler");
  return real != nullptr ? real(a0) : Result{};
}

// Set for one display, unlike the two process-wide handlers around it. Where the installed libX11
// has no such function, `real` is null and the call does nothing; Xlib then still ends the process
// when an I/O error handler returns.
void XSetIOErrorExitHandler(Display* a0, XIOErrorExitHandler a1, void* a2) {
  static const auto real = loaded<void (*)(Display*, XIOErrorExitHandler, void*)>(
      Library::X11, "XSetIOErrorExitHandler");
  if (real != nullptr) real(a0, a1, a2);
}

XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler a0) {
  using Result = XIOErrorHandler;
  static const auto real = loaded<Result (*)(XIOErrorHandler)>(Library::X11, "XSetIOErrorHandler");
  return real != nullptr ? real(a0) : Result{};
}

int XSetSelectionOwner(Display* a0, Atom a1, Window a2, Time a3) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Atom, Window, Time)>(Library::X11, "XSetSelectionOwner");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

// Needs no display, so a call can be what loads the libraries. Zero is NoSymbol, the same answer
// as for an unknown key name.
KeySym XStringToKeysym(const char* a0) {
  using Result = KeySym;
  static const auto real = loaded<Result (*)(const char*)>(Library::X11, "XStringToKeysym");
  return real != nullptr ? real(a0) : Result{};
}

// Waits until the server has handled everything sent so far, so errors of earlier requests have
// reached the error handler when it returns.
int XSync(Display* a0, int a1) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, int)>(Library::X11, "XSync");
  return real != nullptr ? real(a0, a1) : Result{};
}

int XTranslateCoordinates(Display* a0, Window a1, Window a2, int a3, int a4, int* a5, int* a6,
                          Window* a7) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, Window, int, int, int*, int*, Window*)>(
          Library::X11, "XTranslateCoordinates");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7) : Result{};
}

// Releases the grab of exactly this keycode and modifier set. A shortcut grabbed plain, with
// CapsLock, with NumLock and with both therefore takes four calls.
int XUngrabKey(Display* a0, int a1, unsigned int a2, Window a3) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int, unsigned int, Window)>(Library::X11, "XUngrabKey");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

// `a2` is the layout group and `a3` the shift level. With 0 and 0, as `watch_global_input` passes,
// a key gives its unshifted symbol whatever modifiers are held.
KeySym XkbKeycodeToKeysym(Display* a0, KeyCode a1, int a2, int a3) {
  using Result = KeySym;
  static const auto real =
      loaded<Result (*)(Display*, KeyCode, int, int)>(Library::X11, "XkbKeycodeToKeysym");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

// The setting belongs to this one connection. With it on, a held key sends repeated presses
// without releases between them, so a release means that the key really came up.
int XkbSetDetectableAutoRepeat(Display* a0, int a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int, int*)>(Library::X11, "XkbSetDetectableAutoRepeat");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

// From here on the functions live in libraries other than libX11, so `real` can be null even while
// a display is open. Here the zero then reads as False, no such extension.
int XGEQueryExtension(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*)>(Library::Xext, "XGEQueryExtension");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

int XShmAttach(Display* a0, XShmSegmentInfo* a1) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, XShmSegmentInfo*)>(Library::Xext, "XShmAttach");
  return real != nullptr ? real(a0, a1) : Result{};
}

// Null means no image was made. The shared memory is not allocated here: the caller creates the
// segment and puts its address into the image and into `a5`.
XImage* XShmCreateImage(Display* a0, Visual* a1, unsigned int a2, int a3, char* a4,
                        XShmSegmentInfo* a5, unsigned int a6, unsigned int a7) {
  using Result = XImage*;
  static const auto real =
      loaded<Result (*)(Display*, Visual*, unsigned int, int, char*, XShmSegmentInfo*, unsigned int,
                        unsigned int)>(Library::Xext, "XShmCreateImage");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5, a6, a7) : Result{};
}

int XShmDetach(Display* a0, XShmSegmentInfo* a1) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, XShmSegmentInfo*)>(Library::Xext, "XShmDetach");
  return real != nullptr ? real(a0, a1) : Result{};
}

int XShmGetImage(Display* a0, Drawable a1, XImage* a2, int a3, int a4, unsigned long a5) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, Drawable, XImage*, int, int, unsigned long)>(
      Library::Xext, "XShmGetImage");
  return real != nullptr ? real(a0, a1, a2, a3, a4, a5) : Result{};
}

// Zero is False, so without libXext the shared memory path is reported as absent.
int XShmQueryExtension(Display* a0) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*)>(Library::Xext, "XShmQueryExtension");
  return real != nullptr ? real(a0) : Result{};
}

int XFixesQueryExtension(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*)>(Library::Xfixes, "XFixesQueryExtension");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

// Returns nothing, so a caller learns whether selection events can come from XFixesQueryExtension,
// which answers zero when the library is missing.
void XFixesSelectSelectionInput(Display* a0, Window a1, Atom a2, unsigned long a3) {
  static const auto real = loaded<void (*)(Display*, Window, Atom, unsigned long)>(
      Library::Xfixes, "XFixesSelectSelectionInput");
  if (real != nullptr) real(a0, a1, a2, a3);
}

int XIQueryVersion(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, int*, int*)>(Library::Xi, "XIQueryVersion");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

int XISelectEvents(Display* a0, Window a1, XIEventMask* a2, int a3) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, Window, XIEventMask*, int)>(Library::Xi, "XISelectEvents");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

int XTestFakeKeyEvent(Display* a0, unsigned int a1, int a2, unsigned long a3) {
  using Result = int;
  static const auto real = loaded<Result (*)(Display*, unsigned int, int, unsigned long)>(
      Library::Xtst, "XTestFakeKeyEvent");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

// Zero is False; a missing libXtst thus looks like a server without the extension.
int XTestQueryExtension(Display* a0, int* a1, int* a2, int* a3, int* a4) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*, int*, int*)>(Library::Xtst, "XTestQueryExtension");
  return real != nullptr ? real(a0, a1, a2, a3, a4) : Result{};
}

// Releases the array that XResQueryClientIds filled; `a0` must be the count it gave, as each entry
// holds memory of its own.
void XResClientIdsDestroy(long a0, XResClientIdValue* a1) {
  static const auto real =
      loaded<void (*)(long, XResClientIdValue*)>(Library::XRes, "XResClientIdsDestroy");
  if (real != nullptr) real(a0, a1);
}

// Reads an entry already fetched and asks the server nothing. The zero of this enum is the XID
// kind, so the fallback does not pass an entry off as a process id.
XResClientIdType XResGetClientIdType(XResClientIdValue* a0) {
  using Result = XResClientIdType;
  static const auto real =
      loaded<Result (*)(XResClientIdValue*)>(Library::XRes, "XResGetClientIdType");
  return real != nullptr ? real(a0) : Result{};
}

pid_t XResGetClientPid(XResClientIdValue* a0) {
  using Result = pid_t;
  static const auto real =
      loaded<Result (*)(XResClientIdValue*)>(Library::XRes, "XResGetClientPid");
  return real != nullptr ? real(a0) : Result{};
}

int XResQueryClientIds(Display* a0, long a1, XResClientIdSpec* a2, long* a3,
                       XResClientIdValue** a4) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, long, XResClientIdSpec*, long*, XResClientIdValue**)>(
          Library::XRes, "XResQueryClientIds");
  return real != nullptr ? real(a0, a1, a2, a3, a4) : Result{};
}

int XResQueryExtension(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*)>(Library::XRes, "XResQueryExtension");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

void XRRFreeMonitors(XRRMonitorInfo* a0) {
  static const auto real = loaded<void (*)(XRRMonitorInfo*)>(Library::Xrandr, "XRRFreeMonitors");
  if (real != nullptr) real(a0);
}

// Null means no list, and the count behind `a3` may then be unwritten, so the pointer must be
// tested first. A list that was returned goes back through XRRFreeMonitors.
XRRMonitorInfo* XRRGetMonitors(Display* a0, Window a1, int a2, int* a3) {
  using Result = XRRMonitorInfo*;
  static const auto real =
      loaded<Result (*)(Display*, Window, int, int*)>(Library::Xrandr, "XRRGetMonitors");
  return real != nullptr ? real(a0, a1, a2, a3) : Result{};
}

int XRRQueryExtension(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*)>(Library::Xrandr, "XRRQueryExtension");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}

// Zero is the failure status here, so a missing libXrandr does not pass for a version that was
// agreed on.
int XRRQueryVersion(Display* a0, int* a1, int* a2) {
  using Result = int;
  static const auto real =
      loaded<Result (*)(Display*, int*, int*)>(Library::Xrandr, "XRRQueryVersion");
  return real != nullptr ? real(a0, a1, a2) : Result{};
}
}  // extern "C"
