// The mock's console, events and virtual clock, handle registry and protocol instances
// (file system, LoadFile2, graphics output, RNG, TCG2, PCI I/O).
#include <algorithm>

#include "tests/mock-firmware/mock_internal.h"

namespace mock {
namespace {

using Impl = Firmware::Impl;
using State = Firmware::State;

// --- Console -------------------------------------------------------------------------------

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    // An injected fault returns before the argument checks and before any state changes, so a
    // failed call leaves the mock as it was. The other services follow the same pattern.
    if (auto s = Impl::enter("ConOut.OutputString", {}))
        return *s;
    if (!text)
        return EFI_INVALID_PARAMETER;
    // The text is copied up to its terminating null, so the caller may reuse its buffer. StdErr
    // shares this protocol instance, so error output lands in the same list in call order.
    Impl::s().console_strings.emplace_back(text);
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *)
{
    if (auto s = Impl::enter("ConOut.TestString", {}))
        return *s;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN)
{
    if (auto s = Impl::enter("ConOut.Reset", {}))
        return *s;
    return EFI_SUCCESS;
}
// Mode 0 is the sole text mode, matching the MaxMode of 1 set in install_console. Either output
// pointer may be null, and that value is then skipped.
EFI_STATUS EFIAPI ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                                  UINTN *rows)
{
    if (auto s = Impl::enter("ConOut.QueryMode", {mode}))
        return *s;
    if (mode != 0)
        return EFI_UNSUPPORTED;
    if (columns)
        *columns = 80;
    if (rows)
        *rows = 25;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode)
{
    if (auto s = Impl::enter("ConOut.SetMode", {mode}))
        return *s;
    return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute)
{
    if (auto s = Impl::enter("ConOut.SetAttribute", {attribute}))
        return *s;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)
{
    if (auto s = Impl::enter("ConOut.ClearScreen", {}))
        return *s;
    return EFI_SUCCESS;
}
// The position is logged but not checked against the 80 by 25 size, and the Mode structure is not
// updated.
EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row)
{
    if (auto s = Impl::enter("ConOut.SetCursorPosition", {column, row}))
        return *s;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible)
{
    if (auto s = Impl::enter("ConOut.EnableCursor", {visible}))
        return *s;
    return EFI_SUCCESS;
}

// Scans the whole list because keys are kept in push order, which need not be the order in which
// they fall due.
bool key_ready(const State &f)
{
    return std::any_of(f.keys.begin(), f.keys.end(), [&](auto &k) { return k.at <= f.now; });
}

// Takes the first due key in push order, not the one with the earliest time. If A is pushed for
// time 500 and B for 300, a read at 400 returns B, but a first read at 600 returns A.
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
    if (auto s = Impl::enter("ConIn.ReadKeyStroke", {}))
        return *s;
    State &f = Impl::s();
    if (!key)
        return EFI_INVALID_PARAMETER;
    for (auto it = f.keys.begin(); it != f.keys.end(); ++it)
        if (it->at <= f.now) {
            *key = it->key;
            // Erasing the key is what resets the key event: key_ready looks at the list itself, so
            // the event stays ready while another due key remains. The iterator is invalid
            // afterwards, hence the immediate return.
            f.keys.erase(it);
            return EFI_SUCCESS;
        }
    return EFI_NOT_READY;
}
EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN)
{
    if (auto s = Impl::enter("ConIn.Reset", {}))
        return *s;
    return EFI_SUCCESS;
}

// --- Events and the virtual clock ----------------------------------------------------------

// Fires a due timer; true when the event is signalled now.
bool poll_event(State &f, EFI_EVENT e)
{
    // The key event has no entry in the events map, so it must be handled before the at() lookup,
    // which throws for an unknown event.
    if (e == f.key_event)
        return key_ready(f);
    State::Event &ev = f.events.at(e);
    // Timers fire lazily: moving the clock changes no event until somebody polls it here.
    if (ev.armed && f.now >= ev.deadline) {
        ev.signalled = true;
        // A periodic timer that missed several periods gives one signal and skips ahead to the
        // first deadline after now. With deadline 100, period 50 and now 230, the deadline moves
        // through 150 and 200 to 250. The loop ends because SetTimer stores a period of at least
        // 1, and a zero period marks a one-shot timer, which is disarmed instead.
        if (ev.period)
            while (ev.deadline <= f.now)
                ev.deadline += ev.period;
        else
            ev.armed = false;
    }
    // Also true for a signal left by SignalEvent or an earlier poll. The flag is not cleared here;
    // WaitForEvent and CheckEvent consume it.
    return ev.signalled;
}

// Callers check this first so that the at() lookup in poll_event cannot throw.
bool known_event(const State &f, EFI_EVENT e) { return e == f.key_event || f.events.count(e); }

// Only plain timer events without a notify function are supported. The new event starts disarmed
// and unsignalled, so it needs SetTimer or SignalEvent before a wait on it can finish.
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                              EFI_EVENT *event)
{
    if (auto s = Impl::enter("CreateEvent", {type, tpl, addr_of((void *)notify), addr_of(context)}))
        return *s;
    if (!event)
        return EFI_INVALID_PARAMETER;
    if (type != EVT_TIMER || notify)
        return EFI_UNSUPPORTED;  // the mock has no notifications
    // The block serves only as a unique address for the handle; the event's state lives in the
    // events map. Internal memory is not reused, so a closed event's handle cannot come to mean a
    // newer event. CloseEvent must release the same 16 bytes.
    EFI_EVENT e = Impl::internal_alloc(16);
    Impl::s().events[e] = {};
    *event = e;
    return EFI_SUCCESS;
}

// Trigger times are in the virtual clock's 100 ns ticks and count from now for both timer kinds.
// Setting a timer replaces the earlier setting but leaves a pending signal in place, even when
// cancelling.
EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger)
{
    if (auto s = Impl::enter("SetTimer", {addr_of(event), type, trigger}))
        return *s;
    State &f = Impl::s();
    auto it = f.events.find(event);
    // The key event is not in the map, so it is refused here as an unknown event. The type
    // comparison relies on TimerRelative being the last of the three timer kinds.
    if (it == f.events.end() || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    State::Event &ev = it->second;
    ev.armed = type != TimerCancel;
    // A trigger of 0 makes the deadline equal to now, so the timer fires at the next poll.
    ev.deadline = f.now + trigger;
    // A period of 0 would mean one-shot to poll_event, so a periodic timer with trigger 0 gets a
    // period of one tick.
    ev.period = type == TimerPeriodic ? std::max<uint64_t>(trigger, 1) : 0;
    return EFI_SUCCESS;
}

// Waits without real delay: it polls the events and, when none is signalled, jumps the virtual
// clock to the next due time. When several are ready, the lowest index wins and the others keep
// their signals.
EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index)
{
    if (auto s = Impl::enter("WaitForEvent", {count}))
        return *s;
    State &f = Impl::s();
    if (!count || !events || !index)
        return EFI_INVALID_PARAMETER;
    // All events are checked before any is polled, so a bad entry cannot consume another event's
    // signal. The index of the bad entry is reported back.
    for (UINTN i = 0; i < count; ++i)
        if (!known_event(f, events[i])) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
    for (;;) {
        for (UINTN i = 0; i < count; ++i)
            if (poll_event(f, events[i])) {
                // Returning a timer event consumes its signal. The key event has no flag to clear;
                // it stays ready until ReadKeyStroke takes the key.
                if (events[i] != f.key_event)
                    f.events.at(events[i]).signalled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        // Nothing signalled: move the clock to the next moment something can happen.
        uint64_t next = UINT64_MAX;
        // Only the events being waited on are considered, so another armed timer does not stop the
        // clock on the way. With now 0, a timer due at 500 and a key at 300, the clock moves to
        // 300 and the next pass returns the key event.
        for (UINTN i = 0; i < count; ++i) {
            if (events[i] == f.key_event) {
                for (const auto &k : f.keys)
                    next = std::min(next, k.at);
            } else if (f.events.at(events[i]).armed) {
                next = std::min(next, f.events.at(events[i]).deadline);
            }
        }
        // No key is queued and no timer is armed, so nothing inside this loop could ever signal an
        // event. Recording misuse and returning turns an endless wait into a visible test failure.
        if (next == UINT64_MAX) {
            Impl::misuse("WaitForEvent on events that can never be signalled");
            return EFI_UNSUPPORTED;
        }
        // The clock must not run backwards, so it takes the later of the two times. Polling again
        // then finds the event that set the new time.
        f.now = std::max(f.now, next);
    }
}

// Only sets the flag; the timer setting is untouched, so an armed timer can still fire later. The
// key event is refused because it is not in the map.
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event)
{
    if (auto s = Impl::enter("SignalEvent", {addr_of(event)}))
        return *s;
    State &f = Impl::s();
    auto it = f.events.find(event);
    if (it == f.events.end())
        return EFI_INVALID_PARAMETER;
    it->second.signalled = true;
    return EFI_SUCCESS;
}

// Polls once without moving the clock, so a loop around this call needs Stall or another clock
// change for a timer to fall due. A successful check consumes the signal, and the next one returns
// EFI_NOT_READY until the event is signalled again.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event)
{
    if (auto s = Impl::enter("CheckEvent", {addr_of(event)}))
        return *s;
    State &f = Impl::s();
    if (!known_event(f, event))
        return EFI_INVALID_PARAMETER;
    if (!poll_event(f, event))
        return EFI_NOT_READY;
    if (event != f.key_event)
        f.events.at(event).signalled = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event)
{
    if (auto s = Impl::enter("CloseEvent", {addr_of(event)}))
        return *s;
    State &f = Impl::s();
    // erase returns 0 for an unknown event, for one already closed and for the key event, so the
    // block is released at most once.
    if (!f.events.erase(event))
        return EFI_INVALID_PARAMETER;
    Impl::internal_free(event, 16);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN microseconds)
{
    if (auto s = Impl::enter("Stall", {microseconds}))
        return *s;
    // The clock counts 100 ns ticks, ten to a microsecond: Stall(50) adds 500. The widening before
    // the multiplication keeps the product from wrapping where UINTN is 32 bits.
    Impl::s().now += uint64_t(microseconds) * 10;
    return EFI_SUCCESS;
}

// The call is logged and nothing else: no timer is started on the virtual clock.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16 *)
{
    if (auto s = Impl::enter("SetWatchdogTimer", {timeout, code}))
        return *s;
    return EFI_SUCCESS;
}

void EFIAPI CopyMem(void *destination, const void *source, UINTN length)
{
    // The service returns no status, so an injected one is dropped and the copy still takes place.
    Impl::enter("CopyMem", {addr_of(destination), addr_of(source), length});
    // UEFI allows the two buffers to overlap, which memmove handles and memcpy does not.
    memmove(destination, source, length);
}

void EFIAPI SetMem(void *buffer, UINTN size, UINT8 value)
{
    Impl::enter("SetMem", {addr_of(buffer), size, value});
    // The service takes size before value, while memset takes value before size.
    memset(buffer, value, size);
}

// --- Handles and protocols -----------------------------------------------------------------

State::HandleEntry *find_handle(EFI_HANDLE h)
{
    for (auto &e : Impl::s().handles)
        if (e.handle == h)
            return &e;
    return nullptr;
}

// Null means that the protocol is absent, so a protocol installed with a null interface would look
// as if it were missing. Marker protocols therefore need some non-null address.
void *find_protocol(const State::HandleEntry &e, const EFI_GUID &guid)
{
    for (const auto &[g, iface] : e.protocols)
        if (g == guid)
            return iface;
    return nullptr;
}

// An unknown handle gives EFI_INVALID_PARAMETER and a known handle without the protocol gives
// EFI_UNSUPPORTED; the output is written only on success.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface)
{
    if (auto s = Impl::enter("HandleProtocol", {addr_of(handle)}, protocol))
        return *s;
    if (!protocol || !interface)
        return EFI_INVALID_PARAMETER;
    State::HandleEntry *e = find_handle(handle);
    if (!e)
        return EFI_INVALID_PARAMETER;
    void *iface = find_protocol(*e, *protocol);
    if (!iface)
        return EFI_UNSUPPORTED;
    *interface = iface;
    return EFI_SUCCESS;
}

// Agent, controller and attributes go to the call log, but opens are not tracked, so there are no
// sharing conflicts. The attributes matter only in the null check: a test-only open may pass a
// null interface.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                               EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes)
{
    if (auto s = Impl::enter("OpenProtocol",
                             {addr_of(handle), addr_of(agent), addr_of(controller), attributes},
                             protocol))
        return *s;
    if (!protocol || (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
        return EFI_INVALID_PARAMETER;
    State::HandleEntry *e = find_handle(handle);
    if (!e)
        return EFI_INVALID_PARAMETER;
    void *iface = find_protocol(*e, *protocol);
    if (!iface)
        return EFI_UNSUPPORTED;
    if (interface)
        *interface = iface;
    return EFI_SUCCESS;
}

// Succeeds whenever the handle carries the protocol, whether or not it was opened, so a repeated
// close also succeeds. Unbalanced opens have to be found in the call log.
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller)
{
    if (auto s = Impl::enter("CloseProtocol",
                             {addr_of(handle), addr_of(agent), addr_of(controller)}, protocol))
        return *s;
    State::HandleEntry *e = find_handle(handle);
    if (!protocol || !e)
        return EFI_INVALID_PARAMETER;
    return find_protocol(*e, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Results follow the order in which handles were created. For AllHandles the protocol is not
// looked at and may be null; for other types the caller must have ruled out null, since it is
// dereferenced here.
std::vector<EFI_HANDLE> matching_handles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol)
{
    std::vector<EFI_HANDLE> v;
    for (const auto &e : Impl::s().handles)
        if (type == AllHandles || find_protocol(e, *protocol))
            v.push_back(e.handle);
    return v;
}

// Supports the usual two-step use: a first call with size 0 returns EFI_BUFFER_TOO_SMALL and the
// needed size, and a second fills the buffer. With three matches and 8-byte handles the needed
// size is 24. A search by registration key is refused.
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                               UINTN *size, EFI_HANDLE *buffer)
{
    if (auto s = Impl::enter("LocateHandle", {type, addr_of(key), size ? *size : 0}, protocol))
        return *s;
    if (!size || (type != AllHandles && type != ByProtocol) || (type == ByProtocol && !protocol))
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> v = matching_handles(type, protocol);
    if (v.empty())
        return EFI_NOT_FOUND;
    UINTN needed = UINTN(v.size() * sizeof(EFI_HANDLE));
    // The size is tested before the buffer, so a null buffer is an error only when the size claims
    // there is room.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, v.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

// Same search as LocateHandle, but the result goes into a pool block that belongs to the caller
// and has to be freed by it.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                     void *key, UINTN *count, EFI_HANDLE **buffer)
{
    if (auto s = Impl::enter("LocateHandleBuffer", {type, addr_of(key)}, protocol))
        return *s;
    if (!count || !buffer || (type != AllHandles && type != ByProtocol) ||
        (type == ByProtocol && !protocol))
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> v = matching_handles(type, protocol);
    if (v.empty())
        return EFI_NOT_FOUND;
    bool ok;
    // The block comes from the caller's pool rather than the internal area, so it is accounted for
    // as the caller's own allocation. The outputs are written only after this has succeeded.
    void *p =
        Impl::allocate_caller_pool(EfiBootServicesData, UINTN(v.size() * sizeof(EFI_HANDLE)), &ok);
    if (!ok)
        return EFI_OUT_OF_RESOURCES;
    memcpy(p, v.data(), v.size() * sizeof(EFI_HANDLE));
    *count = UINTN(v.size());
    *buffer = static_cast<EFI_HANDLE *>(p);
    return EFI_SUCCESS;
}

// Returns the interface from the first handle, in creation order, that has the protocol. With
// several instances installed, the earliest handle wins.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface)
{
    if (auto s = Impl::enter("LocateProtocol", {addr_of(registration)}, protocol))
        return *s;
    if (!protocol || !interface)
        return EFI_INVALID_PARAMETER;
    for (const auto &e : Impl::s().handles)
        if (void *iface = find_protocol(e, *protocol)) {
            *interface = iface;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// Byte length of a device path up to (not including) its end node; -1 when malformed.
long path_length(const EFI_DEVICE_PATH_PROTOCOL *path, std::vector<long> *boundaries = nullptr)
{
    const auto *p = reinterpret_cast<const uint8_t *>(path);
    long at = 0;
    // The node limit stops the walk on data that has no end node.
    for (int nodes = 0; nodes < 1024; ++nodes) {
        if (boundaries)
            boundaries->push_back(at);
        // The node length is a 16-bit little-endian value in bytes 2 and 3 of the header: bytes
        // 0x14 and 0x01 give 0x114, or 276.
        unsigned len = p[at + 2] | p[at + 3] << 8;
        if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return at;
        // A node cannot be shorter than its 4-byte header, and a length of 0 would keep the walk
        // in place. The end node is recognised before this check, so its own length is not
        // examined.
        if (len < 4)
            return -1;
        at += len;
    }
    return -1;
}

// Finds the handle that has the protocol and whose device path is the longest prefix of the given
// one, then moves the caller's pointer past the matched part.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, const EFI_DEVICE_PATH_PROTOCOL **path,
                                   EFI_HANDLE *device)
{
    if (auto s = Impl::enter("LocateDevicePath", {}, protocol))
        return *s;
    if (!protocol || !path || !*path || !device)
        return EFI_INVALID_PARAMETER;
    std::vector<long> boundaries;
    long length = path_length(*path, &boundaries);
    if (length < 0)
        return EFI_INVALID_PARAMETER;
    const State::HandleEntry *best = nullptr;
    // Starting below zero lets a handle whose path is just an end node, length 0, match as a last
    // resort.
    long best_length = -1;
    for (const auto &e : Impl::s().handles) {
        auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
            find_protocol(e, EFI_DEVICE_PATH_PROTOCOL_GUID));
        if (!own || !find_protocol(e, *protocol))
            continue;
        // Taking only lengths above best_length keeps the first handle on a tie. The boundary test
        // stops a match inside a node: if the requested path has boundaries 0, 20 and 32, an own
        // path of 20 bytes can match but one of 16 cannot. The n > length test comes before memcmp
        // so that it stays within the requested path.
        long n = path_length(own);
        // The handle's path must be a whole-node prefix of the one asked for.
        if (n < 0 || n > length || n <= best_length ||
            std::find(boundaries.begin(), boundaries.end(), n) == boundaries.end() ||
            memcmp(own, *path, n) != 0)
            continue;
        best = &e;
        best_length = n;
    }
    // Both outputs stay untouched when nothing matches. After a full match the returned path
    // points at the end node, and after a partial one at the first unmatched node.
    if (!best)
        return EFI_NOT_FOUND;
    *device = best->handle;
    *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const uint8_t *>(*path) + best_length);
    return EFI_SUCCESS;
}

// Only records the controller: its protocols stay installed and can still be found. Driver and
// child appear in the call log alone.
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    if (auto s = Impl::enter("DisconnectController",
                             {addr_of(controller), addr_of(driver), addr_of(child)}))
        return *s;
    if (!find_handle(controller))
        return EFI_INVALID_PARAMETER;
    Impl::s().disconnected.push_back(controller);
    return EFI_SUCCESS;
}

// --- Simple file system and files ----------------------------------------------------------

// An open file lives wholly in firmware memory, so a handle used after Close is caught.
struct OpenFile {
    // Must stay the first member, because of() casts the protocol pointer straight to the
    // OpenFile.
    EFI_FILE_PROTOCOL proto;
    // Not owned; the Firmware state holds the file system, which has to outlive its open files.
    FileSystem *fs;
    // An index rather than a pointer, so that adding files to the volume does not break open
    // handles.
    long index;  // -1: the volume's root directory
    // Belongs to this handle, so two handles on one file read independently. It may lie beyond the
    // end of the file.
    uint64_t position;
    static OpenFile &of(EFI_FILE_PROTOCOL *This) { return *reinterpret_cast<OpenFile *>(This); }
};

// Makes names comparable: leading backslashes go and ASCII letters become lower case, so
// \EFI\Boot.efi becomes efi\boot.efi. Inner backslashes and non-ASCII letters are kept as they
// are.
std::u16string fold(const std::u16string &name)
{
    std::u16string s = name;
    while (!s.empty() && s[0] == u'\\')
        s.erase(0, 1);
    for (auto &c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return s;
}

EFI_FILE_PROTOCOL *open_file(FileSystem *fs, long index);

// The name is matched against the full names in the volume, whichever handle the open goes
// through; a directory handle adds no prefix of its own. If two names fold alike, the one added
// first is found.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **handle, const CHAR16 *name,
                           UINT64 mode, UINT64 attributes)
{
    if (auto s = Impl::enter("File.Open", {mode, attributes}))
        return *s;
    if (!handle || !name)
        return EFI_INVALID_PARAMETER;
    // The volume is read-only, so the mode must be exactly read; read combined with write is
    // refused as well.
    if (mode != EFI_FILE_MODE_READ)
        return EFI_WRITE_PROTECTED;
    FileSystem *fs = OpenFile::of(This).fs;
    for (size_t i = 0; i < fs->files.size(); ++i)
        if (fold(fs->files[i].name) == fold(name)) {
            *handle = open_file(fs, long(i));
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// An injected fault leaves the handle open and still counted, so the caller may close it again.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This)
{
    if (auto s = Impl::enter("File.Close", {}))
        return *s;
    OpenFile &f = OpenFile::of(This);
    // The count has to drop first, because the release below poisons the memory that holds the fs
    // pointer.
    --f.fs->open_files;
    Impl::internal_free(&f, sizeof f);
    return EFI_SUCCESS;
}

// Returns as many bytes as the request, the rest of the file and read_limit allow. With 2500
// bytes, a limit of 1000 and requests of 4096, successive reads give 1000, 1000, 500 and then 0,
// which means end of file.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer)
{
    if (auto s = Impl::enter("File.Read", {size ? *size : 0, addr_of(buffer)}))
        return *s;
    if (!size)
        return EFI_INVALID_PARAMETER;
    OpenFile &f = OpenFile::of(This);
    if (f.index < 0) {  // directory listing is not needed by anyone: an empty directory
        *size = 0;
        return EFI_SUCCESS;
    }
    const FileSystem::File &file = f.fs->files[f.index];
    // Clamping the position keeps the subtraction from wrapping when the position is past the end:
    // position 900 in a 600-byte file leaves 0.
    uint64_t left = file.data.size() - std::min<uint64_t>(f.position, file.data.size());
    UINTN n = UINTN(std::min<uint64_t>(*size, left));
    // The limit forces short reads that still report success, which exercises callers that must
    // loop until they have the whole file.
    if (file.read_limit)
        n = std::min(n, *file.read_limit);
    if (n && !buffer)
        return EFI_INVALID_PARAMETER;
    // Skipped for an empty read, where the buffer may be null and the position may lie beyond the
    // data.
    if (n)
        memcpy(buffer, file.data.data() + f.position, n);
    f.position += n;
    *size = n;
    return EFI_SUCCESS;
}

// Follows the size-query pattern: a buffer that is too small yields the needed size and no data.
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size,
                              void *buffer)
{
    if (auto s = Impl::enter("File.GetInfo", {size ? *size : 0}, type))
        return *s;
    if (!type || !size)
        return EFI_INVALID_PARAMETER;
    if (!(*type == EFI_FILE_INFO_ID))
        return EFI_UNSUPPORTED;
    OpenFile &f = OpenFile::of(This);
    std::u16string name = f.index < 0 ? u"" : f.fs->files[f.index].name;
    // The structure is followed by the name and its terminator in 2-byte characters, so a
    // six-letter name takes 14 bytes after the name offset. The root has an empty name and needs
    // 2.
    UINTN needed = UINTN(EFI_FILE_INFO_NAME_OFFSET + (name.size() + 1) * sizeof(char16_t));
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    // Clears the fixed part, so fields not set below, such as the times, read as zero.
    memset(info, 0, EFI_FILE_INFO_NAME_OFFSET);
    info->Size = needed;
    info->FileSize = f.index < 0 ? 0 : f.fs->files[f.index].data.size();
    // Rounds up to a multiple of 512: a size of 1000 becomes 1511 and then 1024, while 0 stays 0.
    info->PhysicalSize = (info->FileSize + 511) & ~uint64_t(511);
    info->Attribute =
        f.index < 0 || f.fs->files[f.index].directory ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY;
    // Copies the name as it was added, not in folded form, together with its terminator.
    memcpy(static_cast<uint8_t *>(buffer) + EFI_FILE_INFO_NAME_OFFSET, name.c_str(),
           (name.size() + 1) * sizeof(char16_t));
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *position)
{
    if (auto s = Impl::enter("File.GetPosition", {}))
        return *s;
    if (!position)
        return EFI_INVALID_PARAMETER;
    *position = OpenFile::of(This).position;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 position)
{
    if (auto s = Impl::enter("File.SetPosition", {position}))
        return *s;
    OpenFile &f = OpenFile::of(This);
    // A directory can only be rewound to 0.
    if (f.index < 0 && position)
        return EFI_UNSUPPORTED;
    // The all-ones position is the UEFI request to seek to the end of the file. Other positions
    // are stored unchecked, and a read past the end then returns 0 bytes.
    f.position =
        position == UINT64_MAX && f.index >= 0 ? f.fs->files[f.index].data.size() : position;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, void *)
{
    if (auto s = Impl::enter("File.Write", {}))
        return *s;
    return EFI_WRITE_PROTECTED;
}

// Used for both the root, with index -1, and files, whose index must be valid in fs->files.
// FileClose undoes both the allocation and the count.
EFI_FILE_PROTOCOL *open_file(FileSystem *fs, long index)
{
    // make value-initialises the object, so the position starts at 0 and protocol functions not
    // assigned below stay null.
    auto *file = Impl::make<OpenFile>();
    file->fs = fs;
    file->index = index;
    EFI_FILE_PROTOCOL &p = file->proto;
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = FileOpen;
    p.Close = FileClose;
    p.Read = FileRead;
    p.Write = FileWrite;
    p.GetPosition = FileGetPosition;
    p.SetPosition = FileSetPosition;
    p.GetInfo = FileGetInfo;
    ++fs->open_files;
    return &p;
}

using VolumeInstance = Instance<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, FileSystem>;

// Each call creates a separate root handle, which adds to open_files until it is closed.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root)
{
    if (auto s = Impl::enter("FileSystem.OpenVolume", {}))
        return *s;
    if (!root)
        return EFI_INVALID_PARAMETER;
    *root = open_file(&VolumeInstance::of(This), -1);
    return EFI_SUCCESS;
}

// --- LoadFile2 -----------------------------------------------------------------------------

using LoadFileInstance = Instance<EFI_LOAD_FILE2_PROTOCOL, LoadFile2Device>;

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *path,
                           BOOLEAN boot_policy, UINTN *size, void *buffer)
{
    if (auto s =
            Impl::enter("LoadFile2.LoadFile", {boot_policy, size ? *size : 0, addr_of(buffer)}))
        return *s;
    LoadFile2Device &d = LoadFileInstance::of(This);
    // The path is recorded ahead of the argument checks, so refused calls and size queries show up
    // in paths_seen too. A null path adds an empty entry, keeping one entry per call that gets
    // this far.
    if (path) {
        long n = path_length(path);
        const auto *p = reinterpret_cast<const uint8_t *>(path);
        // The copy leaves out the end node. A malformed path has length -1, which max turns into
        // an empty entry.
        d.paths_seen.emplace_back(p, p + std::max(n, 0L));
    } else {
        d.paths_seen.emplace_back();
    }
    if (boot_policy)
        return EFI_UNSUPPORTED;
    if (!size)
        return EFI_INVALID_PARAMETER;
    // A null buffer is a size query whatever size it claims. The full content size is reported and
    // required, even when deliver will cut the data short.
    if (!buffer || *size < d.content.size()) {
        *size = UINTN(d.content.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    // With deliver set, the call succeeds with less data than it announced: for 5000 bytes of
    // content and deliver 100, the caller must offer 5000 but gets 100. A deliver value above the
    // content size is capped.
    UINTN n = UINTN(std::min<size_t>(d.deliver.value_or(d.content.size()), d.content.size()));
    memcpy(buffer, d.content.data(), n);
    *size = n;
    return EFI_SUCCESS;
}

// --- Graphics output -----------------------------------------------------------------------

struct GopInstance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
    GraphicsOutput *owner;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(const GraphicsMode &m)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
    i.HorizontalResolution = m.width;
    i.VerticalResolution = m.height;
    i.PixelFormat = m.format;
    i.PixelInformation = m.masks;
    // A stride of 0 in the test's mode means no padding, so the scan line is as long as the
    // visible width.
    i.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
    return i;
}

// Returns the details in a pool block that the caller has to free. The current mode is not
// affected.
EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode, UINTN *size,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    if (auto s = Impl::enter("Gop.QueryMode", {mode}))
        return *s;
    GraphicsOutput &g = *reinterpret_cast<GopInstance *>(This)->owner;
    if (!size || !info || mode >= g.modes.size())
        return EFI_INVALID_PARAMETER;
    // Lets a test make one mode fail while the others still answer, which a service-wide fault
    // would not do as directly.
    if (g.modes[mode].query_status != EFI_SUCCESS)
        return g.modes[mode].query_status;
    bool ok;
    auto *p = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
        Impl::allocate_caller_pool(EfiBootServicesData, sizeof **info, &ok));
    if (!ok)
        return EFI_OUT_OF_RESOURCES;
    *p = mode_info(g.modes[mode]);
    *size = sizeof **info;
    *info = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode)
{
    if (auto s = Impl::enter("Gop.SetMode", {mode}))
        return *s;
    GraphicsOutput &g = *reinterpret_cast<GopInstance *>(This)->owner;
    if (mode >= g.modes.size())
        return EFI_UNSUPPORTED;
    // A configured failure leaves the current mode and its information unchanged.
    if (g.set_mode_status != EFI_SUCCESS)
        return g.set_mode_status;
    // Updates the mode structure in place, so a Mode pointer the caller already holds shows the
    // new values.
    g.set_current(mode);
    return EFI_SUCCESS;
}

// --- RNG -----------------------------------------------------------------------------------

using RngInstance = Instance<EFI_RNG_PROTOCOL, Rng>;

EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *This, UINTN *size, EFI_RNG_ALGORITHM *list)
{
    if (auto s = Impl::enter("Rng.GetInfo", {size ? *size : 0}))
        return *s;
    Rng &r = RngInstance::of(This);
    if (!size)
        return EFI_INVALID_PARAMETER;
    UINTN needed = UINTN(r.algorithms.size() * sizeof(EFI_GUID));
    // A null list counts as a size query even when the size is large enough.
    if (*size < needed || !list) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(list, r.algorithms.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetRNG(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                         UINT8 *value)
{
    if (auto s = Impl::enter("Rng.GetRNG", {length, addr_of(value)}, algorithm))
        return *s;
    Rng &r = RngInstance::of(This);
    // Recorded before validation, so refused requests are visible too. The first field tells a
    // request for the default algorithm from one that names an all-zero GUID.
    r.requests.push_back({algorithm == nullptr, algorithm ? *algorithm : EFI_GUID{}, length});
    if (!value || !length)
        return EFI_INVALID_PARAMETER;
    if (algorithm &&
        std::find(r.algorithms.begin(), r.algorithms.end(), *algorithm) == r.algorithms.end())
        return EFI_UNSUPPORTED;
    // Scripted bytes are used up first, across calls, and then the counter supplies the rest. With
    // 0xAA and 0xBB in the script and the counter at 0, a request for 4 bytes returns AA BB 01 02.
    // Refused requests consume neither.
    for (UINTN i = 0; i < length; ++i) {
        if (!r.script.empty()) {
            value[i] = r.script.front();
            r.script.erase(r.script.begin());
        } else {
            value[i] = ++r.counter;
        }
    }
    return EFI_SUCCESS;
}

// --- TCG2 ----------------------------------------------------------------------------------

using Tcg2Instance = Instance<EFI_TCG2_PROTOCOL, Tcg2>;

EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                              BOOLEAN *truncated)
{
    if (auto s = Impl::enter("Tcg2.GetEventLog", {format}))
        return *s;
    Tcg2 &t = Tcg2Instance::of(This);
    if (!location || !last)
        return EFI_INVALID_PARAMETER;
    // A format without a log is refused. One registered through set_log with empty data is found
    // and succeeds, so the two cases can be tested apart.
    auto it = t.logs.find(format);
    if (it == t.logs.end())
        return EFI_INVALID_PARAMETER;
    *location = it->second.location;
    *last = it->second.last_entry;
    // This output is optional here, and the log is reported as complete.
    if (truncated)
        *truncated = 0;
    return EFI_SUCCESS;
}

// --- PCI I/O -------------------------------------------------------------------------------

using PciInstance = Instance<EFI_PCI_IO_PROTOCOL, PciDevice>;

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus, UINTN *device,
                              UINTN *function)
{
    if (auto s = Impl::enter("PciIo.GetLocation", {}))
        return *s;
    PciDevice &d = PciInstance::of(This);
    // The configured failure comes before the pointer checks and leaves the outputs untouched.
    if (d.location_status != EFI_SUCCESS)
        return d.location_status;
    if (!segment || !bus || !device || !function)
        return EFI_INVALID_PARAMETER;
    *segment = d.segment;
    *bus = d.bus;
    *device = d.device;
    *function = d.function;
    return EFI_SUCCESS;
}

// Checks a configuration access; the byte count when it is valid, else 0.
size_t config_span(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer)
{
    // Plain widths are numbered 0 to 3 for 1, 2, 4 and 8 bytes; the FIFO and fill variants lie
    // above them and are refused.
    if (width > EfiPciIoWidthUint64 || !buffer || !count)
        return 0;
    size_t bytes = size_t(count) << width;
    // The offset must be a multiple of the width and the access must end within 256 bytes. Two
    // 32-bit units at offset 16 give 8; the same two at offset 252 would end at 260 and give 0.
    return offset % (1u << width) || offset + bytes > 256 ? 0 : bytes;
}

// A configured read_status takes effect before the arguments are checked, so it hides an invalid
// access.
EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                          UINTN count, void *buffer)
{
    if (auto s = Impl::enter("PciIo.Pci.Read", {width, offset, count}))
        return *s;
    PciDevice &d = PciInstance::of(This);
    if (d.read_status != EFI_SUCCESS)
        return d.read_status;
    size_t bytes = config_span(width, offset, count, buffer);
    if (!bytes)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, d.config + offset, bytes);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, void *buffer)
{
    // The first value is fetched before enter so that the log entry can contain it. It stays 0
    // when the buffer is null or the width is not a plain one.
    uint64_t first = 0;
    if (buffer && width <= EfiPciIoWidthUint64)
        memcpy(&first, buffer, size_t(1) << width);
    if (auto s = Impl::enter("PciIo.Pci.Write", {width, offset, count, first}))
        return *s;
    PciDevice &d = PciInstance::of(This);
    if (d.write_status != EFI_SUCCESS)
        return d.write_status;
    size_t bytes = config_span(width, offset, count, buffer);
    if (!bytes)
        return EFI_INVALID_PARAMETER;
    size_t unit = size_t(1) << width;
    // A multi-unit write is recorded unit by unit: two 16-bit values at offset 4 give entries for
    // offsets 4 and 6. Clearing v first leaves its unused bytes zero for narrow units.
    for (size_t i = 0; i < bytes; i += unit) {
        uint64_t v = 0;
        memcpy(&v, static_cast<uint8_t *>(buffer) + i, unit);
        d.writes.push_back({UINT32(offset + i), width, v});
    }
    // The bytes replace the stored ones as they are; read-only or write-one-to-clear registers are
    // not modelled. A later PciRead therefore returns what was written.
    memcpy(d.config + offset, buffer, bytes);
    return EFI_SUCCESS;
}

// Shared by the read and write slots of both memory and I/O space, which have the same signature.
// The mock serves configuration space only.
EFI_STATUS EFIAPI PciMemIo(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN,
                           void *)
{
    if (auto s = Impl::enter("PciIo.MemIo", {}))
        return *s;
    return EFI_UNSUPPORTED;
}

// Get and Supported need a result pointer, while the changing operations ignore it.
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op,
                             UINT64 attributes, UINT64 *result)
{
    if (auto s = Impl::enter("PciIo.Attributes", {op, attributes}))
        return *s;
    PciDevice &d = PciInstance::of(This);
    switch (op) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
        if (!result)
            return EFI_INVALID_PARAMETER;
        *result = op == EfiPciIoAttributeOperationGet ? d.attributes : d.supported_attributes;
        return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
        // Set replaces the whole mask, whereas Enable and Disable touch only the given bits:
        // disabling 4 in a mask of 7 leaves 3.
        d.attributes = attributes;
        return EFI_SUCCESS;
    case EfiPciIoAttributeOperationEnable:
        d.attributes |= attributes;
        return EFI_SUCCESS;
    case EfiPciIoAttributeOperationDisable:
        d.attributes &= ~attributes;
        return EFI_SUCCESS;
    default:
        return EFI_INVALID_PARAMETER;
    }
}

}  // namespace

// --- Installation --------------------------------------------------------------------------

void Firmware::Impl::install_boot_protocol_services(EFI_BOOT_SERVICES *bs)
{
    bs->CreateEvent = CreateEvent;
    bs->SetTimer = SetTimer;
    bs->WaitForEvent = WaitForEvent;
    bs->SignalEvent = SignalEvent;
    bs->CloseEvent = CloseEvent;
    bs->CheckEvent = CheckEvent;
    bs->HandleProtocol = HandleProtocol;
    bs->LocateHandle = LocateHandle;
    bs->LocateDevicePath = LocateDevicePath;
    bs->Stall = Stall;
    bs->SetWatchdogTimer = SetWatchdogTimer;
    bs->DisconnectController = DisconnectController;
    bs->OpenProtocol = OpenProtocol;
    bs->CloseProtocol = CloseProtocol;
    bs->LocateHandleBuffer = LocateHandleBuffer;
    bs->LocateProtocol = LocateProtocol;
    bs->CopyMem = CopyMem;
    bs->SetMem = SetMem;
}

// Builds the console protocols, then publishes them both in the system table and on handles, so
// that callers find them either way. The system table must already exist.
void Firmware::Impl::install_console()
{
    State &f = s();
    auto *out = make<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>();
    auto *mode = make<SIMPLE_TEXT_OUTPUT_MODE>();
    // Has to agree with ConOutQueryMode and ConOutSetMode, which accept mode 0 alone.
    mode->MaxMode = 1;
    mode->Attribute = 0x07;
    mode->CursorVisible = 1;
    out->Reset = ConOutReset;
    out->OutputString = OutputString;
    out->TestString = TestString;
    out->QueryMode = ConOutQueryMode;
    out->SetMode = ConOutSetMode;
    out->SetAttribute = SetAttribute;
    out->ClearScreen = ClearScreen;
    out->SetCursorPosition = SetCursorPosition;
    out->EnableCursor = EnableCursor;
    out->Mode = mode;
    auto *in = make<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>();
    in->Reset = ConInReset;
    in->ReadKeyStroke = ReadKeyStroke;
    // Deliberately kept out of the events map: its readiness comes from the key list, timers and
    // CloseEvent refuse it, and open_events does not count it.
    f.key_event = internal_alloc(16);
    in->WaitForKey = f.key_event;
    f.con_out = out;
    f.con_in = in;

    Firmware &fw = current();
    f.st->ConOut = f.st->StdErr = out;
    f.st->ConIn = in;
    // Output and error share one handle as well as one protocol instance.
    f.st->ConsoleOutHandle = f.st->StandardErrorHandle = fw.create_handle();
    fw.install_protocol(f.st->ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, out);
    f.st->ConsoleInHandle = fw.create_handle();
    fw.install_protocol(f.st->ConsoleInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, in);
}

// The block only provides a unique non-null address; the protocols are kept in the registry entry.
EFI_HANDLE Firmware::create_handle()
{
    EFI_HANDLE h = Impl::internal_alloc(16);
    state_->handles.push_back({h, {}});
    return h;
}

void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    // The lookup goes through current(), while create_handle uses this object's own state, so this
    // firmware must be the current one.
    State::HandleEntry *e = find_handle(handle);
    if (!e)
        mock_abort("install_protocol: unknown handle");
    for (auto &[g, iface] : e->protocols)
        if (g == guid) {
            // Reinstalling a protocol swaps the interface in place, which keeps each GUID at most
            // once per handle.
            iface = interface;
            return;
        }
    e->protocols.emplace_back(guid, interface);
}

// The delay is in microseconds from the present virtual time and becomes ticks: with now at 1000,
// a delay of 5 makes the key due at 1050. Adding a key does not move the clock.
void Firmware::push_key(UINT16 scan_code, CHAR16 unicode_char, uint64_t after_us)
{
    state_->keys.push_back({{scan_code, unicode_char}, state_->now + after_us * 10});
}

// Counts events created through CreateEvent and not yet closed, so a test can look for leaks.
size_t Firmware::open_events() const { return state_->events.size(); }

FileSystem::File &FileSystem::add_file(std::u16string name, Bytes data)
{
    // Appending leaves the indexes held by open files valid. Names are not checked for duplicates.
    files.push_back({std::move(name), std::move(data), std::nullopt});
    return files.back();
}

// Finds a file by the same folded comparison as FileOpen, but a missing name aborts, since here it
// is a mistake in the test itself.
FileSystem::File &FileSystem::file(const std::u16string &name)
{
    for (auto &f : files)
        if (fold(f.name) == fold(name))
            return f;
    mock_abort("FileSystem::file: no such file");
}

// Passing an existing handle adds the file system beside the protocols already there; a null
// handle creates a new one. Since a handle holds a GUID once, a second file system on the same
// handle would replace the first interface.
FileSystem &Firmware::add_file_system(EFI_HANDLE handle)
{
    if (!handle)
        handle = create_handle();
    auto fs = std::make_unique<FileSystem>();
    auto *inst = Impl::make<VolumeInstance>();
    // The raw pointer stays valid because the object is held by unique_ptr: growth of the state's
    // vector moves the pointer, not the object. The returned reference lasts for the same reason,
    // as in the other add functions.
    inst->owner = fs.get();
    inst->proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    inst->proto.OpenVolume = OpenVolume;
    fs->handle = handle;
    fs->protocol = &inst->proto;
    install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs->protocol);
    state_->file_systems.push_back(std::move(fs));
    return *state_->file_systems.back();
}

// The device path must finish with an end node, because LocateDevicePath walks it to find its
// length. vendor_media_path builds a suitable one.
LoadFile2Device &Firmware::add_load_file2(const Bytes &device_path, Bytes content)
{
    auto d = std::make_unique<LoadFile2Device>();
    auto *inst = Impl::make<LoadFileInstance>();
    inst->owner = d.get();
    inst->proto.LoadFile = LoadFile;
    d->handle = create_handle();
    d->protocol = &inst->proto;
    d->content = std::move(content);
    install_protocol(d->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, place(device_path));
    install_protocol(d->handle, EFI_LOAD_FILE2_PROTOCOL_GUID, d->protocol);
    state_->load_files.push_back(std::move(d));
    return *state_->load_files.back();
}

// Needs protocol and modes to be set already. Changes to frame_buffer_base or to the mode list
// reach the protocol only when this runs again.
void GraphicsOutput::set_current(UINT32 mode)
{
    auto *inst = reinterpret_cast<GopInstance *>(protocol);
    inst->mode.Mode = mode;
    // at() throws for an index outside the list. SetMode checks the range beforehand; other
    // callers must pass a valid one.
    inst->info = mode_info(modes.at(mode));
    inst->mode.FrameBufferBase = frame_buffer_base;
    // Four bytes per pixel, counted over the full stride: 1024 pixels per line and 768 lines give
    // 3145728 bytes.
    inst->mode.FrameBufferSize = inst->info.PixelsPerScanLine * inst->info.VerticalResolution * 4;
}

GraphicsOutput &Firmware::add_graphics_output(std::vector<GraphicsMode> modes, UINT32 current,
                                              bool console_out)
{
    auto g = std::make_unique<GraphicsOutput>();
    auto *inst = Impl::make<GopInstance>();
    inst->owner = g.get();
    inst->proto.QueryMode = QueryMode;
    inst->proto.SetMode = SetMode;
    inst->proto.Mode = &inst->mode;
    // The count must be read here, before the vector is moved into g below.
    inst->mode.MaxMode = UINT32(modes.size());
    inst->mode.Info = &inst->info;
    inst->mode.SizeOfInfo = sizeof inst->info;
    g->handle = create_handle();
    g->protocol = &inst->proto;
    g->modes = std::move(modes);
    // set_current relies on the protocol and modes assigned just above. An empty list leaves the
    // mode information zeroed, and QueryMode and SetMode then refuse each index.
    if (!g->modes.empty())
        g->set_current(current);
    install_protocol(g->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, g->protocol);
    // The marker carries no data, but it gets a one-byte block because find_protocol treats a null
    // interface as absent.
    if (console_out)
        install_protocol(g->handle, CONSOLE_OUT_DEVICE_MARKER_GUID, place("", 1));
    state_->graphics.push_back(std::move(g));
    return *state_->graphics.back();
}

Rng &Firmware::add_rng()
{
    auto r = std::make_unique<Rng>();
    auto *inst = Impl::make<RngInstance>();
    inst->owner = r.get();
    inst->proto.GetInfo = GetInfo;
    inst->proto.GetRNG = GetRNG;
    r->protocol = &inst->proto;
    // A default that the test can change through the returned reference; GetInfo and GetRNG read
    // the list at each call.
    r->algorithms = {EFI_RNG_ALGORITHM_RAW};
    install_protocol(create_handle(), EFI_RNG_PROTOCOL_GUID, r->protocol);
    state_->rngs.push_back(std::move(r));
    return *state_->rngs.back();
}

// Starts without logs, so GetEventLog refuses each format until set_log has added it.
Tcg2 &Firmware::add_tcg2()
{
    auto t = std::make_unique<Tcg2>();
    auto *inst = Impl::make<Tcg2Instance>();
    inst->owner = t.get();
    inst->proto.GetEventLog = GetEventLog;
    t->protocol = &inst->proto;
    install_protocol(create_handle(), EFI_TCG2_PROTOCOL_GUID, t->protocol);
    state_->tcg2s.push_back(std::move(t));
    return *state_->tcg2s.back();
}

// The offset gives the start of the last entry within the log: a log placed at 0x1000 with offset
// 0x40 reports 0x1040. It is ignored for an empty log. Calling again for the same format replaces
// the registered entry.
void Tcg2::set_log(Firmware &fw, EFI_TCG2_EVENT_LOG_FORMAT format, const Bytes &log,
                   uint64_t last_entry_offset)
{
    Log l;
    if (!log.empty()) {
        l.location = addr_of(fw.place(log));
        l.last_entry = l.location + last_entry_offset;
    }
    logs[format] = l;
}

PciDevice &Firmware::add_pci_device(UINTN segment, UINTN bus, UINTN device, UINTN function)
{
    auto d = std::make_unique<PciDevice>();
    auto *inst = Impl::make<PciInstance>();
    inst->owner = d.get();
    EFI_PCI_IO_PROTOCOL &p = inst->proto;
    // Each pair holds the read function and then the write function.
    p.Mem = {PciMemIo, PciMemIo};
    p.Io = {PciMemIo, PciMemIo};
    p.Pci = {PciRead, PciWrite};
    p.GetLocation = GetLocation;
    p.Attributes = Attributes;
    d->handle = create_handle();
    d->protocol = &p;
    d->segment = segment;
    d->bus = bus;
    d->device = device;
    d->function = function;
    install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, d->protocol);
    state_->pci_devices.push_back(std::move(d));
    return *state_->pci_devices.back();
}

// Builds a vendor media node followed by an end node. The node length of 20 is the 4-byte header
// plus the 16-byte GUID, so the result has 24 bytes and path_length reports 20 for it.
Bytes Firmware::vendor_media_path(const EFI_GUID &guid)
{
    Bytes b = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const auto *g = reinterpret_cast<const uint8_t *>(&guid);
    b.insert(b.end(), g, g + sizeof guid);
    b.insert(b.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return b;
}

}  // namespace mock
