// Tells ThreadSanitizer about the synchronisation that Qt 5 does out of its sight.
//
// The distribution's Qt is not built with ThreadSanitizer. Its QMutex, QReadWriteLock and
// QSemaphore work on futexes that the sanitizer cannot see, its event queue hands events
// between threads under such a mutex, and its threads are detached, so that QThread::wait
// joins nothing. Without help every guarded access in our code reads as a race.
//
// Preloaded into the test programs (LD_PRELOAD), this library interposes the exported Qt
// functions that our code calls, forwards each call to Qt and marks the happens-before edge
// that the call makes: a lock acquires what the previous unlock released, an event handed
// to another thread carries what its sender did before, a finished thread hands what it did
// to whoever waits for it. Calls that Qt makes to itself are bound inside Qt and stay
// unseen; suppressions cover those (tsan.supp).
//
// Where Qt's exact rule is out of reach it orders more, never less: one clock for every
// thread's event queue, automatic connections taken as queued. That can hide a race that
// such an ordering covers; it does not make one up.
//
// It is not instrumented itself and does nothing in a process without the sanitizer.
// scripts/test-sanitizers builds it and preloads it for the ThreadSanitizer pass.

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFutureInterfaceBase>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

extern "C" {
void __tsan_acquire(void* address) __attribute__((weak));
void __tsan_release(void* address) __attribute__((weak));
}

namespace {

void acquire(const void* address)
{
    if (__tsan_acquire)
        __tsan_acquire(const_cast<void*>(address));
}

void release(const void* address)
{
    if (__tsan_release)
        __tsan_release(const_cast<void*>(address));
}

template<typename Function>
Function next(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "qt-tsan-annotations: %s not found\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

#define REAL(type, symbol) static const auto real = next<type>(symbol)

// Events handed between threads: whatever posts or emits releases, whatever delivers a
// queued call or a deferred deletion acquires and, once done, releases again for a sender
// that blocked until then (a blocking queued call returns only after the slot ran). One key
// for all threads' queues is a little coarser than Qt's queue per thread, never finer.
char eventQueue;
// QtConcurrent tasks that finished, for those who wait for a whole pool.
char poolTasks;

} // namespace

// --- mutexes -------------------------------------------------------------------------

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    real(this);
    acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    REAL(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    release(this);
    real(this);
}

// The contended halves of QBasicMutex's inline lock() and unlock(); the uncontended halves
// are atomics compiled into our code, which the sanitizer sees on the same address.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex12lockInternalEv");
    real(this);
    acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QBasicMutex*, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    REAL(void (*)(QBasicMutex*), "_ZN11QBasicMutex14unlockInternalEv");
    release(this);
    real(this);
}

// --- read-write locks ----------------------------------------------------------------
// Readers also release, so that a writer after them sees what they did; that orders
// readers among themselves too, which can hide a race between two readers only.

void QReadWriteLock::lockForRead()
{
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    acquire(this);
}

bool QReadWriteLock::tryLockForRead()
{
    REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = real(this);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QReadWriteLock::lockForWrite()
{
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    acquire(this);
}

bool QReadWriteLock::tryLockForWrite()
{
    REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = real(this);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    release(this);
    real(this);
}

// --- wait conditions and semaphores --------------------------------------------------
// A wait unlocks its lock inside Qt and locks it again before it returns.

bool QWaitCondition::wait(QMutex* lock, QDeadlineTimer deadline)
{
    REAL(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    release(lock);
    const bool woken = real(this, lock, deadline);
    acquire(lock);
    acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lock, unsigned long time)
{
    REAL(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    release(lock);
    const bool woken = real(this, lock, time);
    acquire(lock);
    acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, QDeadlineTimer deadline)
{
    REAL(bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer),
         "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    release(lock);
    const bool woken = real(this, lock, deadline);
    acquire(lock);
    acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, unsigned long time)
{
    REAL(bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long), "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    release(lock);
    const bool woken = real(this, lock, time);
    acquire(lock);
    acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    release(this);
    real(this);
}

void QSemaphore::acquire(int n)
{
    REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    real(this, n);
    ::acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    REAL(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool taken = real(this, n);
    if (taken)
        ::acquire(this);
    return taken;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    REAL(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool taken = real(this, n, timeout);
    if (taken)
        ::acquire(this);
    return taken;
}

void QSemaphore::release(int n)
{
    REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    ::release(this);
    real(this, n);
}

// --- connections -----------------------------------------------------------------------
// Queued calls to functors and member-function pointers run through a slot object whose
// call Qt makes from its own QObject::event, out of reach when the receiver is a plain
// QObject or a Qt class. So the slot objects handed to Qt (connect and invokeMethod) get
// their call function wrapped: a call acquires before and releases after, like an event.
// Direct connections are left alone, but for a QThread's signals: its finished() follows,
// inside Qt, the quit() that another thread called. An automatic connection is wrapped for
// its direct deliveries too.

namespace {

using SlotImpl = void (*)(int, QtPrivate::QSlotObjectBase*, QObject*, void**, bool*);

// QSlotObjectBase: a reference count, then the call function.
struct SlotLayout
{
    QAtomicInt ref;
    SlotImpl impl;
};
static_assert(sizeof(SlotLayout) == sizeof(QtPrivate::QSlotObjectBase), "unexpected QSlotObjectBase layout");

enum SlotOperation { SlotDestroy = 0, SlotCall = 1 };

// The original call functions, by slot object, in a table of fixed size: neither its lock
// nor its memory may be visible to the sanitizer, or every slot call would look ordered
// after every other (a visible lock) or its entries would race (allocated memory).
constexpr size_t SlotTableSize = size_t(1) << 17;
struct SlotEntry
{
    const void* slot;
    SlotImpl impl;
    const void* thread; // a QThread whose signal this is, or null
    bool queued;        // the connection may deliver through the event queue
};
SlotEntry slotTable[SlotTableSize];
const void* const Tombstone = reinterpret_cast<const void*>(1);
std::atomic_flag slotsBusy = ATOMIC_FLAG_INIT;

struct SlotsLocker
{
    SlotsLocker() { while (slotsBusy.test_and_set(std::memory_order_acquire)) sched_yield(); }
    ~SlotsLocker() { slotsBusy.clear(std::memory_order_release); }
};

size_t slotHash(const void* slot)
{
    return (reinterpret_cast<uintptr_t>(slot) >> 4) * 0x9E3779B97F4A7C15ull % SlotTableSize;
}

void rememberSlot(const SlotEntry& entry)
{
    SlotsLocker locker;
    for (size_t i = slotHash(entry.slot), n = 0; n < SlotTableSize; i = (i + 1) % SlotTableSize, ++n) {
        if (!slotTable[i].slot || slotTable[i].slot == Tombstone) {
            slotTable[i] = entry;
            return;
        }
    }
    std::fprintf(stderr, "qt-tsan-annotations: slot table full\n");
    std::abort();
}

SlotEntry findSlot(const void* slot, bool forget)
{
    SlotsLocker locker;
    for (size_t i = slotHash(slot), n = 0; slotTable[i].slot && n < SlotTableSize; i = (i + 1) % SlotTableSize, ++n) {
        if (slotTable[i].slot == slot) {
            const SlotEntry entry = slotTable[i];
            if (forget)
                slotTable[i].slot = Tombstone;
            return entry;
        }
    }
    std::fprintf(stderr, "qt-tsan-annotations: unknown slot object\n");
    std::abort();
}

void wrappedSlotImpl(int which, QtPrivate::QSlotObjectBase* slot, QObject* receiver, void** args, bool* ret)
{
    const SlotEntry entry = findSlot(slot, which == SlotDestroy);
    if (which != SlotCall && which != SlotDestroy) {
        entry.impl(which, slot, receiver, args, ret);
        return;
    }
    // A slot object is destroyed after its last call, maybe on another thread.
    if (entry.queued)
        acquire(&eventQueue);
    if (entry.thread && which == SlotCall)
        acquire(entry.thread);
    entry.impl(which, slot, receiver, args, ret);
    if (entry.queued && which == SlotCall)
        release(&eventQueue);
}

// `thread`: the QThread that emits the signal, whose quit() or exit() its finished()
// follows (inside Qt, unseen).
void wrapSlot(QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, const void* thread = nullptr)
{
    const bool queued = (type & 0xff) != Qt::DirectConnection;
    if (!slot || (!queued && !thread))
        return;
    auto* layout = reinterpret_cast<SlotLayout*>(slot);
    if (layout->impl == wrappedSlotImpl)
        return;
    rememberSlot({slot, layout->impl, thread, queued});
    layout->impl = wrappedSlotImpl;
}

} // namespace

QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal, const QObject* receiver,
                                             void** slotPointer, QtPrivate::QSlotObjectBase* slot,
                                             Qt::ConnectionType type, const int* types,
                                             const QMetaObject* senderMetaObject)
{
    REAL(QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
                                     Qt::ConnectionType, const int*, const QMetaObject*),
         "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    const bool fromThread = sender && const_cast<QObject*>(sender)->qt_metacast("QThread");
    wrapSlot(slot, type, fromThread ? sender : nullptr);
    return real(sender, signal, receiver, slotPointer, slot, type, types, senderMetaObject);
}

// --- events, signals and their arguments -----------------------------------------------

// Queued arguments are copied on the sending thread by the type's constructor, which for
// our own types is our (instrumented) code, and read on the receiving thread. The copy is
// made inside Qt after activate() began, so each registered constructor is wrapped to
// release once its copy is made.

namespace {

using RawConstructor = void* (*)(void*, const void*);
constexpr int RawConstructorSlots = 256;
std::atomic<RawConstructor> constructors[RawConstructorSlots];

template<int N>
void* constructAndRelease(void* where, const void* copy)
{
    void* made = constructors[N].load(std::memory_order_relaxed)(where, copy);
    release(&eventQueue);
    return made;
}

template<int... N>
constexpr std::array<RawConstructor, sizeof...(N)> makeTrampolines(std::integer_sequence<int, N...>)
{
    return {{&constructAndRelease<N>...}};
}

const auto trampolines = makeTrampolines(std::make_integer_sequence<int, RawConstructorSlots>());
std::mutex constructorsLock;

RawConstructor wrapConstructor(RawConstructor original)
{
    if (!original)
        return original;
    std::lock_guard<std::mutex> locker(constructorsLock);
    for (int i = 0; i < RawConstructorSlots; ++i) {
        const RawConstructor known = constructors[i].load(std::memory_order_relaxed);
        if (known == original)
            return trampolines[size_t(i)];
        if (!known) {
            constructors[i].store(original, std::memory_order_relaxed);
            return trampolines[size_t(i)];
        }
    }
    return original; // out of trampolines: this type goes unseen
}

} // namespace

int QMetaType::registerNormalizedType(const ::QByteArray& name, Destructor destructor, Constructor constructor,
                                      int size, TypeFlags flags, const QMetaObject* metaObject)
{
    REAL(int (*)(const ::QByteArray&, Destructor, Constructor, int, TypeFlags, const QMetaObject*),
         "_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject");
    return real(name, destructor, wrapConstructor(constructor), size, flags, metaObject);
}

int QMetaType::registerNormalizedType(const ::QByteArray& name, Deleter deleter, Creator creator,
                                      Destructor destructor, Constructor constructor, int size, TypeFlags flags,
                                      const QMetaObject* metaObject)
{
    REAL(int (*)(const ::QByteArray&, Deleter, Creator, Destructor, Constructor, int, TypeFlags, const QMetaObject*),
         "_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_PKvES5_PFS3_S3_S7_Ei6QFlagsINS_8TypeFlagEEPK11QMetaObject");
    return real(name, deleter, creator, destructor, wrapConstructor(constructor), size, flags, metaObject);
}

void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int index, void** argv)
{
    REAL(void (*)(QObject*, const QMetaObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    release(&eventQueue);
    real(sender, meta, index, argv);
    acquire(&eventQueue);
}

void QMetaObject::activate(QObject* sender, int signalIndex, void** argv)
{
    REAL(void (*)(QObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv");
    release(&eventQueue);
    real(sender, signalIndex, argv);
    acquire(&eventQueue);
}

void QMetaObject::activate(QObject* sender, int signalOffset, int localIndex, void** argv)
{
    REAL(void (*)(QObject*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    release(&eventQueue);
    real(sender, signalOffset, localIndex, argv);
    acquire(&eventQueue);
}

bool QMetaObject::invokeMethod(QObject* object, const char* member, Qt::ConnectionType type,
                               QGenericReturnArgument ret, QGenericArgument a0, QGenericArgument a1,
                               QGenericArgument a2, QGenericArgument a3, QGenericArgument a4,
                               QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                               QGenericArgument a8, QGenericArgument a9)
{
    REAL(bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                  QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                  QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument),
         "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
         "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    release(&eventQueue);
    const bool invoked = real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    acquire(&eventQueue);
    return invoked;
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    REAL(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
         "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    wrapSlot(slot, type);
    release(&eventQueue);
    const bool invoked = real(object, slot, type, ret);
    acquire(&eventQueue);
    return invoked;
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    REAL(void (*)(QObject*, QEvent*, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    release(&eventQueue);
    real(receiver, event, priority);
}

void QObject::deleteLater()
{
    REAL(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    release(&eventQueue);
    real(this);
}

bool QObject::event(QEvent* event)
{
    REAL(bool (*)(QObject*, QEvent*), "_ZN7QObject5eventEP6QEvent");
    if (event->type() != QEvent::MetaCall && event->type() != QEvent::DeferredDelete)
        return real(this, event);
    acquire(&eventQueue);
    const bool handled = real(this, event);
    release(&eventQueue);
    return handled;
}

// --- threads ---------------------------------------------------------------------------
// Every thread that pthread_create starts runs through a trampoline that, once the thread's
// function has returned, records that under a plain mutex. A QThread::wait that succeeded,
// and a QThread::start that runs the same QThread again, take that mutex after the record
// of the previous run is there, which orders the whole run before them.

namespace {

struct ThreadRuns
{
    unsigned long started = 0;
    unsigned long ended = 0;
};

// Built on first use: libraries start threads from their static initialisers, maybe
// before this one's have run.
std::mutex runsLock;
std::map<const void*, ThreadRuns>& runs() // by the argument of the thread's function
{
    static auto* const table = new std::map<const void*, ThreadRuns>;
    return *table;
}

struct Trampoline
{
    void* (*function)(void*);
    void* argument;
};

void* runThread(void* data)
{
    const Trampoline trampoline = *static_cast<Trampoline*>(data);
    delete static_cast<Trampoline*>(data);
    void* result = trampoline.function(trampoline.argument);
    std::lock_guard<std::mutex> locker(runsLock);
    ++runs()[trampoline.argument].ended;
    return result;
}

// Waits until every run started with this argument has returned from its function.
void joinRuns(const void* argument)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> locker(runsLock);
            const auto found = runs().find(argument);
            if (found == runs().end() || found->second.ended == found->second.started)
                return;
        }
        sched_yield();
    }
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                              void* argument)
{
    REAL(int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*), "pthread_create");
    joinRuns(argument);
    {
        std::lock_guard<std::mutex> locker(runsLock);
        ++runs()[argument].started;
    }
    const int result = real(thread, attributes, runThread, new Trampoline{function, argument});
    if (result != 0) {
        std::lock_guard<std::mutex> locker(runsLock);
        --runs()[argument].started;
    }
    return result;
}

// What a thread is told to do happens before it sees the request.
void QThread::quit()
{
    REAL(void (*)(QThread*), "_ZN7QThread4quitEv");
    release(this);
    real(this);
}

void QThread::exit(int code)
{
    REAL(void (*)(QThread*, int), "_ZN7QThread4exitEi");
    release(this);
    real(this, code);
}

void QThread::requestInterruption()
{
    REAL(void (*)(QThread*), "_ZN7QThread19requestInterruptionEv");
    release(this);
    real(this);
}

bool QThread::isInterruptionRequested() const
{
    REAL(bool (*)(const QThread*), "_ZNK7QThread23isInterruptionRequestedEv");
    const bool requested = real(this);
    if (requested)
        acquire(this);
    return requested;
}

// QThread passes itself to pthread_create.
bool QThread::wait(QDeadlineTimer deadline)
{
    REAL(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        joinRuns(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    REAL(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        joinRuns(this);
    return ended;
}

bool QThread::isFinished() const
{
    REAL(bool (*)(const QThread*), "_ZNK7QThread10isFinishedEv");
    const bool finished = real(this);
    if (finished)
        joinRuns(this);
    return finished;
}

bool QThread::isRunning() const
{
    REAL(bool (*)(const QThread*), "_ZNK7QThread9isRunningEv");
    const bool running = real(this);
    if (!running)
        joinRuns(this);
    return running;
}

// --- QtConcurrent ----------------------------------------------------------------------
// A task is started on the calling thread and runs on a pool thread, which first asks
// whether it was cancelled and ends by reporting that it finished.

void QFutureInterfaceBase::reportStarted()
{
    REAL(void (*)(QFutureInterfaceBase*), "_ZN20QFutureInterfaceBase13reportStartedEv");
    real(this);
    release(this);
}

bool QFutureInterfaceBase::isCanceled() const
{
    REAL(bool (*)(const QFutureInterfaceBase*), "_ZNK20QFutureInterfaceBase10isCanceledEv");
    acquire(this);
    return real(this);
}

void QFutureInterfaceBase::reportFinished()
{
    REAL(void (*)(QFutureInterfaceBase*), "_ZN20QFutureInterfaceBase14reportFinishedEv");
    release(this);
    release(&poolTasks);
    real(this);
}

void QFutureInterfaceBase::waitForFinished()
{
    REAL(void (*)(QFutureInterfaceBase*), "_ZN20QFutureInterfaceBase15waitForFinishedEv");
    real(this);
    acquire(this);
}

bool QThreadPool::waitForDone(int timeout)
{
    REAL(bool (*)(QThreadPool*, int), "_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, timeout);
    if (done)
        acquire(&poolTasks);
    return done;
}

// A destructor written in C++ here would destroy the bases a second time after Qt's own;
// this one goes by its mangled name instead (the complete-object destructor, which a pool
// on the stack or a member ends with).
extern "C" void _ZN11QThreadPoolD1Ev(QThreadPool* pool)
{
    REAL(void (*)(QThreadPool*), "_ZN11QThreadPoolD1Ev");
    real(pool);
    acquire(&poolTasks);
}
