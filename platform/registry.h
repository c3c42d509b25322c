#pragma once

// The component registry: how a program gets an object of a class that lives in a shared
// library it does not link. A library registers itself (programmatic identifier -> class id +
// its own absolute path) in the per-user file Oltan/components.conf; createObject() reads
// that entry, loads exactly the registered file, asks the library's class factory for an
// instance and hands back one interface of it.
//
// Every library of this kind exports four C functions:
//   int DllRegisterServer(void);      writes its entries, 0 on success
//   int DllUnregisterServer(void);    removes the entries that name this library, 0 on success
//   int DllGetClassObject(const char *classId, const char *interfaceId, void **object);
//                                     the class factory of `classId` seen as `interfaceId`
//   int DllCanUnloadNow(void);        0 when no object and no lock is left, 1 otherwise
//
// Objects are reference counted (addRef/release); an interface is an abstract class whose
// first three virtual functions are those of Component, so a client binds to the methods
// in the order they are declared.

#include <QString>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

namespace platform {

// Result values of the component calls and exports.
namespace comresult {
inline constexpr int Ok = 0;
inline constexpr int False = 1;
inline constexpr int NoInterface = static_cast<int>(0x80004002u);
inline constexpr int Fail = static_cast<int>(0x80004005u);
inline constexpr int ClassNotAvailable = static_cast<int>(0x80040111u);
inline constexpr int RegistrationFailed = static_cast<int>(0x80040201u);
} // namespace comresult

// Error numbers a client sees from createObject.
inline constexpr int kErrorCannotCreateObject = 429; // not registered, library missing or refusing
inline constexpr int kErrorNoSuchInterface = 430;    // the object lacks the asked interface

// The base of every interface: identity and lifetime.
class Component
{
public:
    // This object seen as interface `interfaceId`, with a reference added for the caller;
    // nullptr when the object has no such interface.
    virtual void *queryInterface(const char *interfaceId) = 0;
    virtual unsigned long addRef() = 0;
    // Drops a reference; the object deletes itself when none is left. Returns what is left.
    virtual unsigned long release() = 0;

    static bool sameId(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

protected:
    virtual ~Component() = default;
};

// An object that implements one interface `I` (which names itself in I::kInterfaceId), with
// its reference count: created with one reference (the creator's); it deletes itself when the
// last reference is released.
template <class I> class RefCounted : public I
{
public:
    void *queryInterface(const char *interfaceId) override
    {
        if (!Component::sameId(interfaceId, I::kInterfaceId))
            return nullptr;
        addRef();
        return static_cast<I *>(this);
    }
    unsigned long addRef() override { return ++m_refs; }
    unsigned long release() override
    {
        const unsigned long left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~RefCounted() override = default;

private:
    std::atomic<unsigned long> m_refs{1};
};

// What DllGetClassObject hands out.
class ClassFactory : public Component
{
public:
    static constexpr char kInterfaceId[] = "{6b0e2f51-33a4-4c7e-9d1a-0c5f3e7a9b01}";
    // A new object seen as `interfaceId` into `*object` (one reference). Returns Ok,
    // NoInterface when the class has no such interface, or Fail.
    virtual int createInstance(const char *interfaceId, void **object) = 0;
    // Keeps the library loaded while `lock` is held.
    virtual int lockServer(bool lock) = 0;
};

// Owns one reference to an interface.
template <class T> class ComPtr
{
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds.
    static ComPtr adopt(T *p)
    {
        ComPtr c;
        c.m_p = p;
        return c;
    }
    ComPtr(const ComPtr &o) : m_p(o.m_p)
    {
        if (m_p)
            m_p->addRef();
    }
    ComPtr(ComPtr &&o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr &operator=(ComPtr o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset()
    {
        if (T *p = std::exchange(m_p, nullptr))
            p->release();
    }
    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    T &operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};

// One entry of the registration file.
struct ComponentEntry {
    QString progId;      // "plclink.commPlcCB"
    QString classId;     // the class id the library's DllGetClassObject knows
    QString library;     // absolute path of the library
    QString description; // the type library's description
};

// Path of the per-user registration file.
QString componentsFile();

// Writes (or replaces) an entry. False with `*error` set when the library path is not an
// absolute path of an existing file or the file cannot be written.
bool writeRegistration(const ComponentEntry &entry, QString *error = nullptr);

// Removes the entry of `progId` when it names `library`; an entry that another library
// registered stays. Returns whether the file is free of such an entry afterwards.
bool removeRegistration(const QString &progId, const QString &library);

std::optional<ComponentEntry> findRegistration(const QString &progId);

// Creates an object of the class registered as `progId` and asks it for `interfaceId`.
// Returns 0 with `*object` set (one reference), kErrorCannotCreateObject when the class is
// not registered, its library is not an existing absolute file, does not load or refuses
// the class, kErrorNoSuchInterface when the object lacks the interface; `*message` says why.
// Loaded libraries stay loaded for the life of the process.
int createObjectRaw(const QString &progId, const char *interfaceId, void **object,
                    QString *message);

template <class T> struct Created {
    ComPtr<T> object;
    int error = 0; // 0, kErrorCannotCreateObject or kErrorNoSuchInterface
    QString message;
    bool ok() const { return error == 0; }
};

// Typed form: T names its interface in T::kInterfaceId.
template <class T> Created<T> createObject(const QString &progId)
{
    Created<T> r;
    void *p = nullptr;
    r.error = createObjectRaw(progId, T::kInterfaceId, &p, &r.message);
    if (r.error == 0)
        r.object = ComPtr<T>::adopt(static_cast<T *>(p));
    return r;
}

// What the registration tool does: loads the library at `libraryPath` (made absolute; never
// searched for) and calls its DllRegisterServer, or DllUnregisterServer with `unregister`.
// Returns the export's result (0 on success) or Fail when the library does not load or
// lacks the export; `*message` tells the outcome in one line either way.
int runRegistrationExport(const QString &libraryPath, bool unregister, QString *message);

} // namespace platform
