/*
 * Implements the AudioSystem interface on the Windows Core Audio API. The system object creates an
 * enumerator, which hands out endpoints; an endpoint activates an audio client or a session
 * manager, and the audio client gives the capture client that reads packets. Process loopback
 * takes another path: its activation is asynchronous, and a reference-counted completion object
 * passes the client to the caller's handler. Failed calls come back as Hresult errors, and where a
 * call succeeds without giving an object, most wrappers return an empty pointer, so callers check
 * both. A thread calls thread_initialize before it uses the COM objects.
 */
#include "platform/audio/wasapi/wasapi_audio.hpp"

#include <windows.h>
// clang-format off: the Core Audio headers need windows.h first
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objidl.h>
#include <propidl.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <cwchar>
#include <limits>
#include <thread>
#include <utility>

#include "platform/audio/wasapi/process_loopback_params.hpp"
#include "platform/windows/com.hpp"

namespace vornu::platform::audio::wasapi {
namespace {

// The casts between wchar_t and char16_t strings below, in both ids and process names, hold only
// while the two types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// Property keys and format GUIDs as documented; mingw declares them only for linking against
// libraries we do not use.
constexpr PROPERTYKEY friendly_name_key{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr PROPERTYKEY form_factor_key{{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
// The first field is the plain format tag, 1 for PCM and 3 for IEEE float; the remaining fields
// are the same in both.
constexpr GUID subtype_pcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID subtype_ieee_float{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// HRESULT is signed and Hresult keeps the bare 32 bits: E_FAIL, negative as an HRESULT, comes out
// as 0x80004005. Success codes other than S_OK pass through unchanged as well.
Hresult to_hr(HRESULT h) { return Hresult{static_cast<std::uint32_t>(h)}; }

// Call it straight after the call that failed, since another Windows call may overwrite the
// thread's last error. An error of 0 would convert to S_OK and make a failure look like success,
// so ERROR_GEN_FAILURE takes its place.
Hresult last_error_hr() {
  DWORD e = GetLastError();
  return to_hr(HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE));
}

template <class T>
using Com = platform::windows::ComRef<T>;

// The interface `U` of `from` into `out`.
template <class U, class T>
HRESULT query(const Com<T>& from, Com<U>& out) {
  // The interface id is taken from the type of `out`, so the id asked for and the pointer received
  // cannot disagree.
  return from->QueryInterface(__uuidof(U), out.put_void());
}

// Copies up to the terminating NUL, so the caller may free the source afterwards; a null pointer
// gives an empty string.
std::u16string u16_of(const wchar_t* s) {
  if (!s) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s), std::wcslen(s));
}

// Copies unit by unit without any conversion, so even a lone surrogate in an id reaches Windows as
// it was.
std::wstring wide_of(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

// A PROPVARIANT cleared when it goes.
struct PropVariant {
  PROPVARIANT v;
  // All zero is VT_EMPTY, which PropVariantClear accepts. The destructor therefore works even when
  // reading the property failed before a value was stored.
  PropVariant() { std::memset(&v, 0, sizeof v); }
  ~PropVariant() { PropVariantClear(&v); }
  // A copy would hold the same string pointer, and both destructors would free it.
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
};

// Owns the handle and closes it at the end. WasapiAudioClient::set_event_handle casts back to this
// class to reach the handle, so only events of this type can drive a stream.
class WinEvent final : public Event {
 public:
  explicit WinEvent(HANDLE h) : h_(h) {}
  ~WinEvent() override { CloseHandle(h_); }
  WinEvent(const WinEvent&) = delete;
  WinEvent& operator=(const WinEvent&) = delete;
  void set() override { SetEvent(h_); }
  bool wait(std::chrono::nanoseconds timeout) override {
    using namespace std::chrono;
    // Rounded up, so that a short positive wait does not turn into a poll: 1 ns waits up to 1 ms,
    // and 2.5 ms up to 3 ms. Zero or a negative timeout only polls.
    auto ms = timeout <= nanoseconds::zero() ? milliseconds::zero() : ceil<milliseconds>(timeout);
    // INFINITE is one more than the longest finite wait.
    DWORD limit = ms.count() >= std::int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms.count());
    // A timeout and a failed wait both read as false.
    return WaitForSingleObject(h_, limit) == WAIT_OBJECT_0;
  }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

// Copies the fields out, so the result does not depend on the memory Windows allocated. Without an
// extension, or with a sub-format GUID that is neither PCM nor float, sub_format stays None.
WaveFormat format_of(const WAVEFORMATEX& w) {
  WaveFormat f;
  f.tag = w.wFormatTag;
  f.channels = w.nChannels;
  f.sample_rate = w.nSamplesPerSec;
  f.avg_bytes_per_sec = w.nAvgBytesPerSec;
  f.block_align = w.nBlockAlign;
  f.bits_per_sample = w.wBitsPerSample;
  f.extension_size = w.cbSize;
  f.valid_bits = 0;
  f.channel_mask = 0;
  f.sub_format = SubFormat::None;
  // The tag alone is not enough: cbSize says how many bytes follow the plain header, and the
  // extension fields take 22 (40 bytes of WAVEFORMATEXTENSIBLE less 18 of WAVEFORMATEX). With
  // fewer, the cast would read past the end of the structure.
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.cbSize >= 22) {
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(w);
    f.valid_bits = x.Samples.wValidBitsPerSample;
    f.channel_mask = x.dwChannelMask;
    if (IsEqualGUID(x.SubFormat, subtype_pcm)) f.sub_format = SubFormat::Pcm;
    if (IsEqualGUID(x.SubFormat, subtype_ieee_float)) f.sub_format = SubFormat::IeeeFloat;
  }
  return f;
}

// The reverse of format_of. The larger structure is used for every format, as it begins with the
// plain header; it is zeroed first, so a sub_format of None leaves a zero GUID.
WAVEFORMATEXTENSIBLE native_format(const WaveFormat& f) {
  WAVEFORMATEXTENSIBLE x;
  std::memset(&x, 0, sizeof x);
  x.Format.wFormatTag = f.tag;
  x.Format.nChannels = f.channels;
  x.Format.nSamplesPerSec = f.sample_rate;
  x.Format.nAvgBytesPerSec = f.avg_bytes_per_sec;
  x.Format.nBlockAlign = f.block_align;
  x.Format.wBitsPerSample = f.bits_per_sample;
  // Only the extensible form carries the extension; the plain tags describe themselves.
  x.Format.cbSize = f.tag == WAVE_FORMAT_EXTENSIBLE ? f.extension_size : 0;
  if (f.tag == WAVE_FORMAT_EXTENSIBLE) {
    x.Samples.wValidBitsPerSample = f.valid_bits;
    x.dwChannelMask = f.channel_mask;
    if (f.sub_format == SubFormat::Pcm) x.SubFormat = subtype_pcm;
    if (f.sub_format == SubFormat::IeeeFloat) x.SubFormat = subtype_ieee_float;
  }
  return x;
}

// Reads go in pairs: each get_buffer that returns a packet is followed by a release_buffer before
// the next one. `holding_` remembers whether a packet is out.
class WasapiCaptureClient final : public CaptureClient {
 public:
  explicit WasapiCaptureClient(Com<IAudioCaptureClient> c) : c_(std::move(c)) {}

  Result<std::uint32_t> next_packet_size() override {
    UINT32 n = 0;
    if (HRESULT h = c_->GetNextPacketSize(&n); FAILED(h)) return std::unexpected(to_hr(h));
    return n;
  }

  Result<PacketView> get_buffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 device_position = 0, qpc_position = 0;
    HRESULT h = c_->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position);
    if (FAILED(h)) return std::unexpected(to_hr(h));
    // An empty buffer is a success code, so the FAILED test above lets it through. It becomes an
    // empty view, and `holding_` stays false because Windows handed out nothing to release.
    if (h == AUDCLNT_S_BUFFER_EMPTY) return PacketView{};
    holding_ = true;
    // The view points into the buffer of Windows and copies nothing: the bytes must be used or
    // copied before release_buffer.
    return PacketView{reinterpret_cast<const std::byte*>(data), frames, flags, device_position, qpc_position};
  }

  // A release with no packet held (after an empty read) has nothing to give back; Windows
  // would call it out of order.
  Hresult release_buffer(std::uint32_t frames) override {
    // The flag is cleared before the call, so one packet is given back to Windows at most once.
    if (!std::exchange(holding_, false)) return hr::ok;
    return to_hr(c_->ReleaseBuffer(frames));
  }

 private:
  Com<IAudioCaptureClient> c_;
  bool holding_ = false;
};

// Wraps a client from either source, an endpoint or a process-loopback activation. Windows wants
// initialize first; the event handle, the capture client and start come after it.
class WasapiAudioClient final : public AudioClient {
 public:
  explicit WasapiAudioClient(Com<IAudioClient> c) : c_(std::move(c)) {}

  Result<WaveFormat> mix_format() override {
    WAVEFORMATEX* w = nullptr;
    if (HRESULT h = c_->GetMixFormat(&w); FAILED(h)) return std::unexpected(to_hr(h));
    // A success without a format is turned into an error here, since the next line dereferences
    // the pointer.
    if (!w) return std::unexpected(hr::pointer);
    WaveFormat f = format_of(*w);
    // GetMixFormat allocates the structure and leaves it to the caller to free, which has to wait
    // until format_of has copied it.
    CoTaskMemFree(w);
    return f;
  }

  Hresult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration, std::int64_t periodicity,
                     const WaveFormat& format) override {
    // A local copy is enough, as Initialize reads the format during the call. It gets a pointer to
    // the plain header, and the tag and cbSize tell it whether the extension behind it counts.
    WAVEFORMATEXTENSIBLE x = native_format(format);
    return to_hr(c_->Initialize(mode == ShareMode::Exclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED,
                                stream_flags, buffer_duration, periodicity, &x.Format, nullptr));
  }

  Hresult set_event_handle(std::shared_ptr<Event> event) override {
    // A null event, or one from another implementation such as the simulator, has no Windows
    // handle to offer and is refused.
    auto* ours = dynamic_cast<WinEvent*>(event.get());
    if (!ours) return hr::invalid_arg;
    HRESULT h = c_->SetEventHandle(ours->handle());
    // The client signals the handle until it is released: the event lives as long.
    if (SUCCEEDED(h)) event_ = std::move(event);
    return to_hr(h);
  }

  Result<std::unique_ptr<CaptureClient>> capture_client() override {
    Com<IAudioCaptureClient> c;
    if (HRESULT h = c_->GetService(__uuidof(IAudioCaptureClient), c.put_void()); FAILED(h))
      return std::unexpected(to_hr(h));
    // Success without an object is passed on as an empty pointer, not as an error.
    if (!c) return std::unique_ptr<CaptureClient>();
    return std::make_unique<WasapiCaptureClient>(std::move(c));
  }

  Hresult start() override { return to_hr(c_->Start()); }
  Hresult stop() override { return to_hr(c_->Stop()); }

 private:
  // Released after the client (members go in reverse order).
  std::shared_ptr<Event> event_;
  Com<IAudioClient> c_;
};

class WasapiSession final : public AudioSession {
 public:
  explicit WasapiSession(Com<IAudioSessionControl> c) : c_(std::move(c)) {}

  Result<SessionState> state() override {
    AudioSessionState s = AudioSessionStateInactive;
    if (HRESULT h = c_->GetState(&s); FAILED(h)) return std::unexpected(to_hr(h));
    switch (s) {
      case AudioSessionStateActive: return SessionState::Active;
      case AudioSessionStateExpired: return SessionState::Expired;
      default: return SessionState::Inactive;
    }
  }

  // The process id is only on the second version of the session interface, so that one is queried
  // from the control held here at each call.
  Result<std::uint32_t> process_id() override {
    Com<IAudioSessionControl2> c2;
    if (HRESULT h = query(c_, c2); FAILED(h)) return std::unexpected(to_hr(h));
    if (!c2) return std::unexpected(hr::no_interface);
    DWORD pid = 0;
    // A session of several processes answers AUDCLNT_S_NO_SINGLE_PROCESS with the first one.
    if (HRESULT h = c2->GetProcessId(&pid); FAILED(h)) return std::unexpected(to_hr(h));
    return std::uint32_t(pid);
  }

 private:
  Com<IAudioSessionControl> c_;
};

class WasapiSessionManager final : public SessionManager {
 public:
  explicit WasapiSessionManager(Com<IAudioSessionManager2> m) : m_(std::move(m)) {}

  // The count and the sessions read by index come from one enumeration, taken at the count.
  Result<std::uint32_t> session_count() override {
    // A second count takes a new enumeration, and an index found under the earlier one may then
    // name another session.
    if (HRESULT h = m_->GetSessionEnumerator(sessions_.put()); FAILED(h)) return std::unexpected(to_hr(h));
    if (!sessions_) return std::unexpected(hr::pointer);
    int n = 0;
    if (HRESULT h = sessions_->GetCount(&n); FAILED(h)) return std::unexpected(to_hr(h));
    // A negative count would become a huge unsigned number and send the caller's loop far past the
    // end.
    return std::uint32_t(n < 0 ? 0 : n);
  }

  Result<std::unique_ptr<AudioSession>> session(std::uint32_t index) override {
    // A caller that reads a session without counting first gets the enumeration taken here; later
    // reads go on using it.
    if (!sessions_) {
      if (auto n = session_count(); !n) return std::unexpected(n.error());
    }
    // GetSession takes an int, so an index above 2147483647 would arrive as a negative number.
    if (index > std::uint32_t(std::numeric_limits<int>::max())) return std::unexpected(hr::invalid_arg);
    Com<IAudioSessionControl> c;
    if (HRESULT h = sessions_->GetSession(int(index), c.put()); FAILED(h)) return std::unexpected(to_hr(h));
    if (!c) return std::unique_ptr<AudioSession>();
    return std::make_unique<WasapiSession>(std::move(c));
  }

 private:
  Com<IAudioSessionManager2> m_;
  Com<IAudioSessionEnumerator> sessions_;
};

class WasapiEndpoint final : public Endpoint {
 public:
  explicit WasapiEndpoint(Com<IMMDevice> d) : d_(std::move(d)) {}

  Result<std::u16string> id() override {
    LPWSTR s = nullptr;
    if (HRESULT h = d_->GetId(&s); FAILED(h)) return std::unexpected(to_hr(h));
    if (!s) return std::unexpected(hr::pointer);
    // The id is copied before the string that GetId allocated is freed.
    std::u16string out = u16_of(s);
    CoTaskMemFree(s);
    return out;
  }

  Result<DataFlow> data_flow() override {
    Com<IMMEndpoint> e;
    // The direction belongs to IMMEndpoint, a separate interface of the same device object.
    if (HRESULT h = query(d_, e); FAILED(h)) return std::unexpected(to_hr(h));
    if (!e) return std::unexpected(hr::no_interface);
    EDataFlow f = eRender;
    if (HRESULT h = e->GetDataFlow(&f); FAILED(h)) return std::unexpected(to_hr(h));
    return f == eCapture ? DataFlow::Capture : DataFlow::Render;
  }

  Result<std::uint32_t> state() override {
    DWORD s = 0;
    if (HRESULT h = d_->GetState(&s); FAILED(h)) return std::unexpected(to_hr(h));
    // The bits go out as Windows gives them, and WasapiEnumerator::endpoints passes its mask in
    // the same way, so the device_state values must equal the DEVICE_STATE constants of Windows.
    return std::uint32_t(s);
  }

  Result<std::u16string> friendly_name() override {
    PropVariant v;
    if (auto h = property(friendly_name_key, v); h.failed()) return std::unexpected(h);
    // A property the device does not have can be read with success and come back as VT_EMPTY, so
    // the type is checked before the pointer is used. The text is copied before `v` is cleared on
    // return.
    if (v.v.vt != VT_LPWSTR || !v.v.pwszVal) return std::unexpected(hr::not_found);
    return u16_of(v.v.pwszVal);
  }

  Result<FormFactor> form_factor() override {
    PropVariant v;
    if (auto h = property(form_factor_key, v); h.failed()) return std::unexpected(h);
    if (v.v.vt != VT_UI4) return std::unexpected(hr::not_found);
    // The number is cast directly, so FormFactor has to count its values as Windows does, with
    // Unknown as the highest. Anything above that, such as a kind added by a later Windows,
    // becomes Unknown.
    return v.v.ulVal <= std::uint32_t(FormFactor::Unknown) ? FormFactor(v.v.ulVal) : FormFactor::Unknown;
  }

  Result<std::unique_ptr<AudioClient>> activate_audio_client() override {
    Com<IAudioClient> c;
    if (HRESULT h = d_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, c.put_void()); FAILED(h))
      return std::unexpected(to_hr(h));
    if (!c) return std::unique_ptr<AudioClient>();
    return std::make_unique<WasapiAudioClient>(std::move(c));
  }

  Result<std::unique_ptr<SessionManager>> activate_session_manager() override {
    Com<IAudioSessionManager2> m;
    // The second version of the manager interface is asked for because the first cannot enumerate
    // sessions.
    if (HRESULT h = d_->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, m.put_void()); FAILED(h))
      return std::unexpected(to_hr(h));
    if (!m) return std::unique_ptr<SessionManager>();
    return std::make_unique<WasapiSessionManager>(std::move(m));
  }

 private:
  // Opens the store read-only for each call. `out` should be a fresh PropVariant: GetValue writes
  // over it without freeing what it held.
  Hresult property(const PROPERTYKEY& key, PropVariant& out) {
    Com<IPropertyStore> store;
    if (HRESULT h = d_->OpenPropertyStore(STGM_READ, store.put()); FAILED(h)) return to_hr(h);
    if (!store) return hr::pointer;
    return to_hr(store->GetValue(key, &out.v));
  }

  Com<IMMDevice> d_;
};

// The common end of the three ways to get an endpoint: by default role, by id and by index. A
// failure becomes an error, a missing device an empty pointer, and otherwise the new endpoint
// takes over the reference.
Result<std::unique_ptr<Endpoint>> wrap(HRESULT h, Com<IMMDevice> d) {
  if (FAILED(h)) return std::unexpected(to_hr(h));
  if (!d) return std::unique_ptr<Endpoint>();
  return std::make_unique<WasapiEndpoint>(std::move(d));
}

class WasapiCollection final : public EndpointCollection {
 public:
  explicit WasapiCollection(Com<IMMDeviceCollection> c) : c_(std::move(c)) {}

  Result<std::uint32_t> count() override {
    UINT n = 0;
    if (HRESULT h = c_->GetCount(&n); FAILED(h)) return std::unexpected(to_hr(h));
    return std::uint32_t(n);
  }

  Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
    Com<IMMDevice> d;
    // The call stands in its own statement, because the order in which function arguments are
    // evaluated is not fixed: inside the call to wrap, `d` could be moved away before Item had
    // filled it.
    HRESULT h = c_->Item(index, d.put());
    return wrap(h, std::move(d));
  }

 private:
  Com<IMMDeviceCollection> c_;
};

EDataFlow native_flow(DataFlow f) { return f == DataFlow::Capture ? eCapture : eRender; }

// Role::Console and any value not listed map to eConsole.
ERole native_role(Role r) {
  switch (r) {
    case Role::Multimedia: return eMultimedia;
    case Role::Communications: return eCommunications;
    default: return eConsole;
  }
}

class WasapiEnumerator final : public DeviceEnumerator {
 public:
  explicit WasapiEnumerator(Com<IMMDeviceEnumerator> e) : e_(std::move(e)) {}

  Result<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow, Role role) override {
    Com<IMMDevice> d;
    HRESULT h = e_->GetDefaultAudioEndpoint(native_flow(flow), native_role(role), d.put());
    return wrap(h, std::move(d));
  }

  Result<std::unique_ptr<Endpoint>> endpoint(std::u16string_view id) override {
    // An id is text: one with a NUL in it names no endpoint (Windows would read it cut short).
    if (id.find(u'\0') != std::u16string_view::npos) return std::unexpected(hr::not_found);
    // Windows needs a NUL-terminated string, which a string_view does not promise; the named copy
    // keeps it alive through the call.
    std::wstring w = wide_of(id);
    Com<IMMDevice> d;
    HRESULT h = e_->GetDevice(w.c_str(), d.put());
    return wrap(h, std::move(d));
  }

  Result<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow, std::uint32_t state_mask) override {
    Com<IMMDeviceCollection> c;
    if (HRESULT h = e_->EnumAudioEndpoints(native_flow(flow), state_mask, c.put()); FAILED(h))
      return std::unexpected(to_hr(h));
    if (!c) return std::unique_ptr<EndpointCollection>();
    return std::make_unique<WasapiCollection>(std::move(c));
  }

 private:
  Com<IMMDeviceEnumerator> e_;
};

// The completion of a process-loopback activation. Windows calls it on one of its own threads and
// requires it to be agile (free-threaded), or the activation is refused.
class ActivationCompletion final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  // The parameters are copied in, so the caller's own may go as soon as the activation has been
  // started.
  ActivationCompletion(const ProcessLoopbackParams& p, ActivationHandler done) : done_(std::move(done)) {
    params_.activation_type = ActivationType::ProcessLoopback;
    params_.target_process_id = p.target_pid;
    params_.process_loopback_mode = p.mode == LoopbackMode::IncludeTargetProcessTree
                                        ? ProcessLoopbackMode::IncludeTargetProcessTree
                                        : ProcessLoopbackMode::ExcludeTargetProcessTree;
  }

  // Both bases derive from IUnknown, so a plain cast to it would be ambiguous. A request for
  // IUnknown is answered through the handler base each time, as COM tells objects apart by that
  // pointer. A successful answer adds a reference that the receiver must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IActivateAudioInterfaceCompletionHandler))) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (IsEqualIID(riid, __uuidof(IAgileObject))) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local, because after `delete this` the member can no longer be read.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // Two codes decide the outcome: `h` says whether the result could be fetched, `activated`
  // whether the activation itself worked. Either failure goes to the handler, and Windows gets
  // S_OK in every case, since the outcome has been reported already.
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) override {
    HRESULT activated = E_FAIL;
    Com<IUnknown> object;
    HRESULT h = op ? op->GetActivateResult(&activated, object.put()) : E_POINTER;
    if (FAILED(h)) {
      finish(std::unexpected(to_hr(h)));
    } else if (FAILED(activated)) {
      finish(std::unexpected(to_hr(activated)));
    } else if (!object) {
      finish(std::unique_ptr<AudioClient>());
    } else {
      Com<IAudioClient> client;
      if (HRESULT q = query(object, client); FAILED(q))
        finish(std::unexpected(to_hr(q)));
      else
        finish(std::make_unique<WasapiAudioClient>(std::move(client)));
    }
    return S_OK;
  }

  // The handler runs once, whether the activation ends here or in the callback.
  void finish(Result<std::unique_ptr<AudioClient>> r) {
    // The exchange tests and marks in one step, so if two threads finish at once, only one of them
    // reaches the handler.
    if (called_.exchange(true)) return;
    try {
      done_(std::move(r));
    } catch (...) {
      // nothing may cross back into the system's thread
    }
  }

  ActivationParams& params() { return params_; }

 private:
  // Private, so the object can be neither put on the stack nor deleted from outside: Release alone
  // ends it.
  ~ActivationCompletion() = default;
  // Starts at one, the reference of activate_process_loopback, which drops it when it is done.
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> called_{false};
  ActivationParams params_;
  ActivationHandler done_;
};

using ActivateAsyncFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                         IActivateAudioInterfaceAsyncOperation**);

// Looked up, not imported: a system without it still runs the rest of the program.
ActivateAsyncFn activate_async() {
  // Looked up at the first call and kept, a failed lookup included; initialization of a local
  // static is thread-safe. The module is never freed, so the pointer stays valid. The flag limits
  // the search for the DLL to the System32 directory.
  static ActivateAsyncFn fn = [] {
    HMODULE m = LoadLibraryExW(L"mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<ActivateAsyncFn>(reinterpret_cast<void*>(GetProcAddress(m, "ActivateAudioInterfaceAsync")))
             : nullptr;
  }();
  return fn;
}

class WasapiAudioSystem final : public AudioSystem {
 public:
  // On a thread that already joined the multithreaded apartment this gives S_FALSE, still a
  // success that needs its own thread_uninitialize. A failure, as on a thread set up for another
  // apartment kind, must not be balanced by one.
  Hresult thread_initialize() override { return to_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void thread_uninitialize() override { CoUninitialize(); }

  Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
    Com<IMMDeviceEnumerator> e;
    if (HRESULT h = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                     e.put_void());
        FAILED(h))
      return std::unexpected(to_hr(h));
    if (!e) return std::unique_ptr<DeviceEnumerator>();
    return std::make_unique<WasapiEnumerator>(std::move(e));
  }

  // The handler may run before this returns, on the calling thread, when the activation cannot be
  // started; otherwise it runs later on a thread of Windows. A caller must not hold a lock here
  // that the handler takes too.
  void activate_process_loopback(const ProcessLoopbackParams& params, ActivationHandler done) override {
    auto* completion = new ActivationCompletion(params, std::move(done));
    ActivateAsyncFn fn = activate_async();
    if (!fn) {
      // No other reference exists yet on this path, so the Release below destroys the completion,
      // after the handler has had its error.
      completion->finish(std::unexpected(to_hr(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND))));
      completion->Release();
      return;
    }
    // The blob points into the completion object, which lives until the activation ends.
    PROPVARIANT pv;
    // A plain PROPVARIANT and not the clearing wrapper: PropVariantClear would try to free the
    // blob, whose bytes are a member of the completion object.
    std::memset(&pv, 0, sizeof pv);
    pv.vt = VT_BLOB;
    pv.blob.cbSize = sizeof(ActivationParams);
    pv.blob.pBlobData = reinterpret_cast<BYTE*>(&completion->params());
    Com<IActivateAudioInterfaceAsyncOperation> op;
    HRESULT h = fn(process_loopback_device, __uuidof(IAudioClient), &pv, completion, op.put());
    // When the start itself fails, the error is reported from here; should the callback come as
    // well, `called_` lets only the first of the two through.
    if (FAILED(h)) completion->finish(std::unexpected(to_hr(h)));
    // Gives up the reference from `new`. From here on the references Windows holds keep the
    // completion alive, so it must not be touched afterwards.
    completion->Release();
  }

  Result<std::shared_ptr<Event>> create_event() override {
    // Auto-reset and initially unset: one set lets a single wait through and is used up by it, and
    // several sets before a wait count as one.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) return std::unexpected(last_error_hr());
    return std::make_shared<WinEvent>(h);
  }

  // The steady clock of this runtime reads the performance counter, so packet positions
  // (the counter in 100-nanosecond units) fall on it with the default qpc_instant.
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  std::uint32_t current_process_id() override { return GetCurrentProcessId(); }

  std::optional<std::vector<ProcessRow>> process_snapshot() override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // nullopt says that the process table could not be read, which a caller can tell from an empty
    // list.
    if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<ProcessRow> rows;
    PROCESSENTRY32W e;
    std::memset(&e, 0, sizeof e);
    // Process32FirstW fails unless the structure states its own size.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      // The length is found by hand and stops at the end of the array, so a name that fills it
      // without a NUL is not read past.
      std::size_t n = 0;
      while (n < MAX_PATH && e.szExeFile[n] != L'\0') ++n;
      rows.push_back({std::u16string(reinterpret_cast<const char16_t*>(e.szExeFile), n), std::uint32_t(e.th32ProcessID),
                      std::uint32_t(e.th32ParentProcessID)});
      e.dwSize = sizeof e;
    }
    CloseHandle(snap);
    return rows;
  }
};

}  // namespace

// Makes no Windows call itself: COM is set up per thread through thread_initialize, and the
// loopback function is looked up at its first use.
std::shared_ptr<AudioSystem> make_wasapi_audio_system() { return std::make_shared<WasapiAudioSystem>(); }

}  // namespace vornu::platform::audio::wasapi
