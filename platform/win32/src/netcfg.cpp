/*
 * The network configuration object (CLSID_CNetCfg) and its companions, as in-process COM objects:
 * INetCfg (initialised after its write lock is taken, finding components by id, the class objects
 * by class GUID, Apply making pending removals real), INetCfgLock (a lock that another application
 * can hold: each attempt then waits its whole time-out on the virtual clock and names the holder),
 * INetCfgClass, INetCfgClassSetup (DeInstall of a component of its class, with the write lock) and
 * INetCfgComponent. Outcomes of Initialize, DeInstall and Apply are set by tests. Every object is
 * something its process holds until its last Release; every call is logged.
 */
#include "w32internal.h"

#include <netcfgx.h>

#include <algorithm>

namespace w32 {

namespace {

/* The documented identifiers of the class and its interfaces. */
constexpr GUID kNetCfgClass = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr GUID kUnknownInterface = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kNetCfgInterface = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr GUID kLockInterface = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr GUID kClassInterface = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr GUID kClassSetupInterface = {0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr GUID kComponentInterface = {0xC0E8AE99, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

/* What every object shares: its count of references and its name in the logs. */
class ComObject {
public:
    explicit ComObject(std::string name) : name_(std::move(name)) {}
    virtual ~ComObject() = default;
    const std::string &Name() const { return name_; }
    ULONG Count() const { return refs_; }
    // Returns the new count, as AddRef and Release do in COM.
    ULONG Add() { return ++refs_; }
    /* Drops a reference; the last one ends the object (FinalRelease first). */
    ULONG Drop();

protected:
    /* Releases what the object holds of others. */
    virtual void FinalRelease() {}

private:
    std::string name_;
    // Starts at 1, the creator's own reference, so an object from NewObject is handed out without
    // a further Add.
    ULONG refs_ = 1;
};

class NetCfgObject;

// Ids are compared without regard to ASCII case, so "ms_x" and "MS_X" name the same component.
struct NetComponent {
    std::u16string id;
    GUID classGuid;
};

struct NetCfgState {
    std::vector<NetComponent> components;
    std::u16string otherHolder;      // another application that holds the write lock
    int otherAttempts = 0;           // how many more attempts find it held (-1: until released)
    bool locked = false;             // a program's INetCfg holds the write lock
    NetCfgOutcomes outcomes;
    // Owns the live COM objects, keyed by the address of their ComObject part. Drop erases an
    // entry to destroy its object, and DeInstall looks a pointer up here to learn whether it still
    // names a live object.
    std::map<const ComObject *, std::unique_ptr<ComObject>> objects;
};

NetCfgState &State() { return BootState<NetCfgState>(); }

// The order matters: FinalRelease needs the object intact, Untrack needs its address, and the
// erase destroys it. A call that arrives when the count is already 0 returns 0 instead of wrapping
// the unsigned count around.
ULONG ComObject::Drop()
{
    if (refs_ == 0)
        return 0;
    if (--refs_ != 0)
        return refs_;
    // May drop the last reference to the owning INetCfg, which then erases its own entry from the
    // same map. That is harmless to this object, since erasing from a std::map leaves the other
    // entries valid.
    FinalRelease();
    Untrack("COM object", this);
    // Deletes this object, so no member may be touched afterwards; the result is therefore a
    // constant and not refs_.
    State().objects.erase(this);
    return 0;
}

/* A new object with one reference, held by the current process. */
template <class T, class... Args>
T *NewObject(Args &&...args)
{
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    T *raw = object.get();
    // The pointer converts to ComObject * for the key. The classes here list their COM interface
    // as the first base, so the interface pointer a program holds can differ in value from this
    // key.
    State().objects[raw] = std::move(object);
    // Tracked under the ComObject address because Drop untracks with its own this pointer; the two
    // must be the same value.
    Track("COM object", static_cast<ComObject *>(raw), raw->Name(), [] {});
    return raw;
}

// Logs the outcome and passes it through, so that a method can report and return in one statement.
HRESULT Logged(const std::string &call, HRESULT hr)
{
    LogComCall(call + " -> " + HresultText(hr));
    return hr;
}

/* QueryInterface for an object that answers IUnknown and its own interface only. */
template <class Interface>
HRESULT AnswerOwnInterface(Interface *self, ComObject *object, REFIID riid, const GUID &own, void **ppv)
{
    // The caller passes self already cast to the interface, because storing it in a void * would
    // otherwise lose the base-class adjustment. The count is reached separately through object.
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (riid != kUnknownInterface && riid != own)
        return E_NOINTERFACE;
    // The pointer handed out carries its own reference, which the receiver must release.
    object->Add();
    *ppv = self;
    return S_OK;
}

// The result points into the components vector, so it is good only until a component is installed
// or removed. The callers copy the record or read it at once.
const NetComponent *FindInstalled(const std::u16string &id)
{
    for (const NetComponent &c : State().components)
        if (UpperAscii16(c.id) == UpperAscii16(id))
            return &c;
    return nullptr;
}

// Keeps its own copy of the record, so an object a program still holds goes on answering with its
// id and class after Apply has removed the component.
class ComponentObject final : public INetCfgComponent, public ComObject {
public:
    explicit ComponentObject(const NetComponent &c) : ComObject("INetCfgComponent " + Utf8(c.id)), component_(c) {}
    const NetComponent &Component() const { return component_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        return AnswerOwnInterface(static_cast<INetCfgComponent *>(this), this, riid, kComponentInterface, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *) override { return E_NOTIMPL; }
    // The string is a fresh copy for each call and belongs to the caller; a copy that fails gives
    // E_OUTOFMEMORY.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *id) override
    {
        if (id == nullptr)
            return E_POINTER;
        *id = CoTaskCopy(component_.id);
        return *id != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *guid) override
    {
        if (guid == nullptr)
            return Logged("INetCfgComponent::GetClassGuid", E_POINTER);
        *guid = component_.classGuid;
        return Logged("INetCfgComponent::GetClassGuid", S_OK);
    }
    HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND, DWORD, IUnknown *) override { return E_NOTIMPL; }

private:
    NetComponent component_;
};

/* The INetCfg: initialised or not, holding the write lock or not, and the removals Apply makes. */
class NetCfgObject final : public INetCfg, public ComObject {
public:
    NetCfgObject() : ComObject("INetCfg") {}
    bool initialised = false;
    // Goes together with State().locked: AcquireWriteLock sets both and ReleaseWriteLock clears
    // both. This one says which INetCfg is the holder.
    bool holdsLock = false;
    // Ids and not pointers, so that changes to the components vector cannot leave them dangling.
    std::vector<std::u16string> pending;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
    // Does not look at the write lock, but AcquireWriteLock refuses once this has succeeded, so a
    // program that wants to change anything must take the lock first. After a failing outcome the
    // object stays uninitialised and the call may be repeated.
    HRESULT STDMETHODCALLTYPE Initialize(PVOID) override
    {
        if (initialised)
            return Logged("INetCfg::Initialize", NETCFG_E_ALREADY_INITIALIZED);
        HRESULT hr = State().outcomes.initialize;
        initialised = SUCCEEDED(hr);
        return Logged("INetCfg::Initialize", hr);
    }
    // Forgets the removals not yet applied but leaves the write lock as it is; giving that up
    // takes ReleaseWriteLock.
    HRESULT STDMETHODCALLTYPE Uninitialize() override
    {
        if (!initialised)
            return Logged("INetCfg::Uninitialize", NETCFG_E_NOT_INITIALIZED);
        initialised = false;
        pending.clear();
        return Logged("INetCfg::Uninitialize", S_OK);
    }
    HRESULT STDMETHODCALLTYPE Apply() override
    {
        // When both conditions fail, the missing initialisation is the one reported.
        if (!initialised || !holdsLock)
            return Logged("INetCfg::Apply", !initialised ? NETCFG_E_NOT_INITIALIZED : NETCFG_E_NO_WRITE_LOCK);
        HRESULT hr = State().outcomes.apply;
        // A failing outcome leaves both the components and the pending list alone, so a later
        // Apply can still make the removals.
        if (SUCCEEDED(hr)) {
            auto &components = State().components;
            // Removes every record with the id, duplicates included. An id queued twice does no
            // harm: the second pass finds nothing to erase.
            for (const std::u16string &id : pending)
                components.erase(std::remove_if(components.begin(), components.end(),
                                                [&](const NetComponent &c) { return UpperAscii16(c.id) == UpperAscii16(id); }),
                                 components.end());
            pending.clear();
        }
        return Logged("INetCfg::Apply", hr);
    }
    HRESULT STDMETHODCALLTYPE Cancel() override
    {
        pending.clear();
        return Logged("INetCfg::Cancel", S_OK);
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *, IEnumNetCfgComponent **) override { return E_NOTIMPL; }
    // An id that is not installed gives S_FALSE, which SUCCEEDED accepts, so the caller has to
    // compare with S_OK or test the pointer, which is null then.
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent **component) override
    {
        std::string call = "INetCfg::FindComponent(" + Utf8(FromWideZ(id)) + ")";
        if (component == nullptr || id == nullptr)
            return Logged(call, E_POINTER);
        *component = nullptr;
        if (!initialised)
            return Logged(call, NETCFG_E_NOT_INITIALIZED);
        const NetComponent *c = FindInstalled(FromWideZ(id));
        if (c == nullptr)
            return Logged(call, S_FALSE);
        *component = NewObject<ComponentObject>(*c);
        return Logged(call, S_OK);
    }
    HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *classGuid, REFIID riid, void **ppv) override;
};

// The lock itself is kept in the owner and in State(), not here, so several lock objects of one
// INetCfg act on the same lock. The reference taken on the owner keeps it alive as long as this
// object.
class LockObject final : public INetCfgLock, public ComObject {
public:
    explicit LockObject(NetCfgObject *owner) : ComObject("INetCfgLock"), owner_(owner) { owner_->AddRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        return AnswerOwnInterface(static_cast<INetCfgLock *>(this), this, riid, kLockInterface, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
    /* S_FALSE with the holder's name (in task memory) when another application keeps it past the
     * time-out, which passes on the virtual clock. */
    HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD timeout, LPCWSTR client, LPWSTR *holder) override
    {
        std::string call = "INetCfgLock::AcquireWriteLock(" + std::to_string(timeout) + ", " +
                           Utf8(FromWideZ(client)) + ")";
        if (holder == nullptr || client == nullptr)
            return Logged(call, E_POINTER);
        *holder = nullptr;
        // Tested before holdsLock, so an initialised INetCfg gets this error even when it already
        // has the lock.
        if (owner_->initialised)
            return Logged(call, NETCFG_E_ALREADY_INITIALIZED);
        // Taking the lock again succeeds without being counted; a single ReleaseWriteLock gives it
        // up.
        if (owner_->holdsLock)
            return Logged(call, S_OK);
        NetCfgState &s = State();
        // With otherAttempts at 2 and no program holding the lock, the first two calls wait and
        // return S_FALSE, leaving 1 and then 0, and the third takes the lock. At -1 the value is
        // never lowered, so attempts fail until ReleaseNetCfgLock sets it to 0.
        if (s.otherAttempts != 0 || s.locked) {
            // The whole time-out passes before the count drops, and the lock is not tried again
            // within the call. Two failed attempts with 5000 each therefore use up 10000 ms.
            Sleep(timeout);
            if (s.otherAttempts > 0)
                s.otherAttempts--;
            *holder = CoTaskCopy(s.locked ? u"another INetCfg" : s.otherHolder);
            return Logged(call, S_FALSE);
        }
        s.locked = true;
        owner_->holdsLock = true;
        return Logged(call, S_OK);
    }
    HRESULT STDMETHODCALLTYPE ReleaseWriteLock() override
    {
        // Only the INetCfg that holds the lock gets past this, so one object cannot clear
        // State().locked for another.
        if (!owner_->holdsLock)
            return Logged("INetCfgLock::ReleaseWriteLock", S_FALSE);
        owner_->holdsLock = false;
        State().locked = false;
        return Logged("INetCfgLock::ReleaseWriteLock", S_OK);
    }
    // Only looks: it neither waits nor uses up one of the other application's attempts. S_OK means
    // held and S_FALSE means free.
    HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *holder) override
    {
        if (holder == nullptr)
            return E_POINTER;
        *holder = nullptr;
        NetCfgState &s = State();
        if (s.otherAttempts == 0 && !s.locked)
            return S_FALSE;
        *holder = CoTaskCopy(s.locked ? u"another INetCfg" : s.otherHolder);
        return S_OK;
    }

protected:
    // Gives back the reference the constructor took; this can be the owner's last.
    void FinalRelease() override { owner_->Release(); }

private:
    NetCfgObject *owner_;
};

class ClassSetupObject final : public INetCfgClassSetup, public ComObject {
public:
    ClassSetupObject(NetCfgObject *owner, const GUID &classGuid)
        : ComObject("INetCfgClassSetup"), owner_(owner), classGuid_(classGuid)
    {
        owner_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        return AnswerOwnInterface(static_cast<INetCfgClassSetup *>(this), this, riid, kClassSetupInterface, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
    HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND, OBO_TOKEN *, INetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Install(LPCWSTR, OBO_TOKEN *, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                      INetCfgComponent **) override
    {
        return E_NOTIMPL;
    }
    /* Needs the write lock and an on-behalf-of token; the removal becomes real at Apply. */
    HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *component, OBO_TOKEN *obo, LPWSTR *refs) override
    {
        // Cleared before any check, so the caller finds null here on failure too.
        if (refs != nullptr)
            *refs = nullptr;
        ComponentObject *c = component != nullptr ? static_cast<ComponentObject *>(component) : nullptr;
        // The address is looked up before anything is read through it. A component already
        // released is no longer in the map, so it is treated like null: "?" in the log and
        // E_POINTER as the result.
        if (c != nullptr && State().objects.count(static_cast<ComObject *>(c)) == 0)
            c = nullptr;
        std::string call = "INetCfgClassSetup::DeInstall(" + (c != nullptr ? Utf8(c->Component().id) : "?") + ")";
        if (c == nullptr || obo == nullptr)
            return Logged(call, E_POINTER);
        if (obo->Type != OBO_USER && obo->Type != OBO_COMPONENT && obo->Type != OBO_SOFTWARE)
            return Logged(call, E_INVALIDARG);
        if (!owner_->holdsLock)
            return Logged(call, NETCFG_E_NO_WRITE_LOCK);
        // A setup object removes components of the class it was made for and no others.
        if (c->Component().classGuid != classGuid_)
            return Logged(call, E_INVALIDARG);
        // Only these two codes queue the removal; another outcome is returned with nothing queued.
        // Until Apply succeeds the component is still found by FindComponent and
        // NetComponentInstalled.
        HRESULT hr = State().outcomes.deInstall;
        if (hr == S_OK || hr == NETCFG_S_REBOOT)
            owner_->pending.push_back(c->Component().id);
        return Logged(call, hr);
    }

protected:
    void FinalRelease() override { owner_->Release(); }

private:
    NetCfgObject *owner_;
    GUID classGuid_;
};

class ClassObject final : public INetCfgClass, public ComObject {
public:
    ClassObject(NetCfgObject *owner, const GUID &classGuid) : ComObject("INetCfgClass"), owner_(owner), classGuid_(classGuid)
    {
        owner_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // The setup interface is a separate object with its own count, made anew for each query.
        // It starts with one reference, which goes to the caller, so this object's count does not
        // change.
        if (riid == kClassSetupInterface) {
            *ppv = static_cast<INetCfgClassSetup *>(NewObject<ClassSetupObject>(owner_, classGuid_));
            return Logged("INetCfgClass::QueryInterface(INetCfgClassSetup)", S_OK);
        }
        return AnswerOwnInterface(static_cast<INetCfgClass *>(this), this, riid, kClassInterface, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent **component) override
    {
        if (component == nullptr || id == nullptr)
            return E_POINTER;
        *component = nullptr;
        const NetComponent *c = FindInstalled(FromWideZ(id));
        // A component of another class is reported just like one that is not installed.
        if (c == nullptr || c->classGuid != classGuid_)
            return S_FALSE;
        *component = NewObject<ComponentObject>(*c);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **) override { return E_NOTIMPL; }

protected:
    void FinalRelease() override { owner_->Release(); }

private:
    NetCfgObject *owner_;
    GUID classGuid_;
};

// Defined down here because it creates a LockObject, whose class must be complete first;
// QueryNetCfgClass likewise needs ClassObject and ClassSetupObject.
HRESULT STDMETHODCALLTYPE NetCfgObject::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Each query makes a new lock object, which in turn adds a reference to this INetCfg.
    if (riid == kLockInterface) {
        *ppv = static_cast<INetCfgLock *>(NewObject<LockObject>(this));
        return Logged("INetCfg::QueryInterface(INetCfgLock)", S_OK);
    }
    return AnswerOwnInterface(static_cast<INetCfg *>(this), this, riid, kNetCfgInterface, ppv);
}

HRESULT STDMETHODCALLTYPE NetCfgObject::QueryNetCfgClass(const GUID *classGuid, REFIID riid, void **ppv)
{
    if (ppv == nullptr || classGuid == nullptr)
        return Logged("INetCfg::QueryNetCfgClass", E_POINTER);
    *ppv = nullptr;
    if (!initialised)
        return Logged("INetCfg::QueryNetCfgClass", NETCFG_E_NOT_INITIALIZED);
    // The class GUID is not compared with the installed components, so a class without any still
    // gets its object.
    if (riid == kClassInterface)
        *ppv = static_cast<INetCfgClass *>(NewObject<ClassObject>(this, *classGuid));
    else if (riid == kClassSetupInterface)
        *ppv = static_cast<INetCfgClassSetup *>(NewObject<ClassSetupObject>(this, *classGuid));
    else
        return Logged("INetCfg::QueryNetCfgClass", E_NOINTERFACE);
    return Logged("INetCfg::QueryNetCfgClass", S_OK);
}

}  // namespace

HRESULT CreateNetCfgObject(const GUID &classId, const GUID &interfaceId, void **object)
{
    if (classId != kNetCfgClass)
        return REGDB_E_CLASSNOTREG;
    NetCfgObject *netCfg = NewObject<NetCfgObject>();
    HRESULT hr = netCfg->QueryInterface(interfaceId, object);
    // Drops the creation reference. After a successful query for INetCfg the count goes 1, 2, 1
    // and the caller owns what remains; after a refused interface it goes from 1 to 0 and the
    // object ends here.
    netCfg->Release();
    return hr;
}

void InstallNetComponent(const std::string &id, const GUID &classGuid)
{
    // Duplicates are not checked for; FindInstalled returns the earliest record with the id.
    State().components.push_back(NetComponent{FromUtf8(id), classGuid});
}

bool NetComponentInstalled(const std::string &id) { return FindInstalled(FromUtf8(id)) != nullptr; }

// A positive number of attempts runs out by itself, -1 holds the lock until ReleaseNetCfgLock, and
// 0 leaves it free.
void HoldNetCfgLock(const std::string &holder, int attempts)
{
    State().otherHolder = FromUtf8(holder);
    State().otherAttempts = attempts;
}

// The holder's name may stay, since it is read only while otherAttempts is not 0.
void ReleaseNetCfgLock() { State().otherAttempts = 0; }

// The outcomes are read when a method is called, so a change also reaches objects the program
// already holds.
void SetNetCfgOutcomes(const NetCfgOutcomes &outcomes) { State().outcomes = outcomes; }

}  // namespace w32
