#include "app/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <type_traits>

namespace {

void SelectRoot(TRegistry& registry, HKEY rootKey) {
    if (IsPredefinedRootKey(rootKey))
        registry.SetRootKey(rootKey);
}

// Writes a value with the registry operation of its kind.
struct Writer {
    TRegistry& registry;
    const std::string& name;

    void operator()(bool value) const { registry.WriteBool(name, value); }
    void operator()(int8_t value) const { registry.WriteInteger(name, value); }
    void operator()(int16_t value) const { registry.WriteInteger(name, value); }
    void operator()(int32_t value) const { registry.WriteInteger(name, value); }
    void operator()(float value) const { registry.WriteFloat(name, value); }
    void operator()(double value) const { registry.WriteFloat(name, value); }
    void operator()(Currency value) const { registry.WriteCurrency(name, value); }
    void operator()(TDateTime value) const { registry.WriteDateTime(name, value); }
    void operator()(const std::string& value) const { registry.WriteString(name, value); }
};

// Reads a value as the kind of the default; a stored number the kind cannot hold is no value of
// that kind, so it reads as the default rather than wrapped or cut.
struct Reader {
    TRegistry& registry;
    const std::string& name;
    const TRegValue& fallback;

    template <typename Integer> TRegValue Narrow(Integer) const {
        const int32_t value = registry.ReadInteger(name);
        if (value < std::numeric_limits<Integer>::min() ||
            value > std::numeric_limits<Integer>::max())
            return fallback;
        return static_cast<Integer>(value);
    }

    TRegValue operator()(bool) const { return registry.ReadBool(name); }
    TRegValue operator()(int8_t value) const { return Narrow(value); }
    TRegValue operator()(int16_t value) const { return Narrow(value); }
    TRegValue operator()(int32_t) const { return registry.ReadInteger(name); }
    TRegValue operator()(float) const {
        const double value = registry.ReadFloat(name);
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
            return fallback;
        return static_cast<float>(value);
    }
    TRegValue operator()(double) const { return registry.ReadFloat(name); }
    TRegValue operator()(Currency) const { return registry.ReadCurrency(name); }
    TRegValue operator()(TDateTime) const { return registry.ReadDateTime(name); }
    TRegValue operator()(const std::string&) const { return registry.ReadString(name); }
};

// How long a write waits for another program's lock: a writer of the moment is done within
// milliseconds, while a program that holds the store must not hold the window. A write made
// while others wait (the store was found locked) does not wait at all; the timer's tries wait a
// little, and the last try at the end waits longest.
constexpr int FirstTryWaitMs = 200;
constexpr int RetryWaitMs = 50;
constexpr int FinalWaitMs = 500;
// How often waiting settings are tried again: soon for a lock, seldom for a store that cannot
// be written at all (someone has to change its permissions first).
constexpr int RetryDelayMs = 1000;
constexpr int ReadOnlyRetryDelayMs = 10000;

struct PendingWrite {
    std::string store; // the store it is meant for
    HKEY root;
    std::string keyPath;
    std::string name;
    TRegValue value;
};

// What went wrong with a write, and the registry's words for it.
struct Failure {
    TRegFailure cause = TRegFailure::None;
    std::string reason;
};

std::string Label(const PendingWrite& write) {
    return write.keyPath + "\\" + write.name;
}

struct Pending {
    std::vector<PendingWrite> writes;
    TRegFailure told = TRegFailure::None; // what the program's output was last told
    bool retryDue = false;
    void (*schedule)(int) = nullptr;

    // What is still waiting when the program ends without a close is named all the same.
    ~Pending() {
        if (!writes.empty())
            Report();
    }

    // Grouped by key: "Brantis\Tessaro: Loudness, Light; ...".
    void Report() {
        std::string names;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const bool sameKey = i > 0 && writes[i - 1].root == writes[i].root &&
                                 writes[i - 1].keyPath == writes[i].keyPath;
            if (!sameKey)
                names += (i == 0 ? "" : "; ") + writes[i].keyPath + ": ";
            else
                names += ", ";
            names += writes[i].name;
        }
        std::fprintf(stderr, "tessaro: these settings could not be stored in %s: %s\n",
                     writes.front().store.c_str(), names.c_str());
    }
};

Pending& Waiting() {
    static Pending pending;
    return pending;
}

// Stores one value, waiting at most waitMs for a lock.
Failure TryWrite(const PendingWrite& write, int waitMs) {
    try {
        TRegistry registry;
        SelectRoot(registry, write.root);
        registry.SetLockWaitLimit(waitMs);
        if (!registry.OpenKey(write.keyPath, true))
            return {registry.WriteFailure() == TRegFailure::None ? TRegFailure::Other
                                                                 : registry.WriteFailure(),
                    registry.WriteFailureReason()};
        std::visit(Writer{registry, write.name}, write.value);
        return {};
    } catch (const ERegistryException& error) {
        return {error.Cause(), error.what()};
    } catch (const std::exception& error) {
        return {TRegFailure::Other, error.what()};
    }
}

// One line on the program's output when the store starts refusing writes, or refuses them for
// another reason than before.
void Tell(const std::string& store, const Failure& failure) {
    Pending& pending = Waiting();
    if (pending.told == failure.cause)
        return;
    pending.told = failure.cause;
    switch (failure.cause) {
    case TRegFailure::Locked:
        std::fprintf(stderr,
                     "tessaro: the settings store %s is locked by another program; changed "
                     "settings wait and are stored once it is free\n",
                     store.c_str());
        break;
    case TRegFailure::ReadOnly:
        std::fprintf(stderr,
                     "tessaro: the settings store %s is read-only (%s); the program runs on what "
                     "it holds, and changed settings are used for this run only\n",
                     store.c_str(), failure.reason.c_str());
        break;
    default:
        std::fprintf(stderr,
                     "tessaro: settings cannot be stored in %s (%s); they wait and are tried "
                     "again\n",
                     store.c_str(), failure.reason.c_str());
        break;
    }
}

void ScheduleRetry() {
    Pending& pending = Waiting();
    if (pending.writes.empty() || pending.retryDue || pending.schedule == nullptr)
        return;
    pending.retryDue = true;
    pending.schedule(pending.told == TRegFailure::ReadOnly ? ReadOnlyRetryDelayMs : RetryDelayMs);
}

bool SameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        return lower(x) == lower(y);
    });
}

HKEY EffectiveRoot(HKEY root) {
    return IsPredefinedRootKey(root) ? root : HKEY_CURRENT_USER;
}

// Whether a waiting write is for this setting of this store.
bool IsFor(const PendingWrite& write, const std::string& store, HKEY root,
           const std::string& keyPath, const std::string& name) {
    return write.store == store && EffectiveRoot(write.root) == EffectiveRoot(root) &&
           SameName(write.keyPath, keyPath) && SameName(write.name, name);
}

// The waiting value of a setting, where one waits.
const PendingWrite* WaitingValue(HKEY root, const std::string& keyPath, const std::string& name) {
    const std::string store = TRegistry::StorePath();
    for (const PendingWrite& write : Waiting().writes)
        if (IsFor(write, store, root, keyPath, name))
            return &write;
    return nullptr;
}

// Adds a write to the waiting ones; a newer value of the same setting takes the older's place.
void Wait(PendingWrite write) {
    std::vector<PendingWrite>& writes = Waiting().writes;
    const auto same = std::find_if(writes.begin(), writes.end(), [&](const PendingWrite& w) {
        return IsFor(w, write.store, write.root, write.keyPath, write.name);
    });
    if (same != writes.end())
        *same = std::move(write);
    else
        writes.push_back(std::move(write));
}

// Stores the waiting writes in their order, up to the first that fails (the store still
// refuses: the rest would fail too).
bool Flush(int waitMs) {
    Pending& pending = Waiting();
    const std::string store = TRegistry::StorePath();
    auto& writes = pending.writes;
    bool stored = false;
    while (!writes.empty()) {
        const PendingWrite& write = writes.front();
        // Meant for a store that is no longer this process's (its folder was changed).
        if (write.store != store) {
            writes.erase(writes.begin());
            continue;
        }
        if (const Failure failure = TryWrite(write, waitMs); failure.cause != TRegFailure::None) {
            Tell(store, failure);
            return false;
        }
        writes.erase(writes.begin());
        stored = true;
    }
    if (stored && pending.told != TRegFailure::None) {
        std::fprintf(stderr, "tessaro: the settings that waited are stored in %s\n", store.c_str());
        pending.told = TRegFailure::None;
    }
    return true;
}

} // namespace

void RegWriteValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                   const TRegValue& Value) {
    PendingWrite write{TRegistry::StorePath(), RootKey, KeyPath, Name, Value};
    if (!Waiting().writes.empty()) {
        // With the ones that wait, in their order: the store must not get an older value after
        // this one.
        Wait(std::move(write));
        Flush(0);
        ScheduleRetry();
        return;
    }
    if (const Failure failure = TryWrite(write, FirstTryWaitMs);
        failure.cause != TRegFailure::None) {
        Wait(std::move(write));
        Tell(TRegistry::StorePath(), failure);
        ScheduleRetry();
    }
}

std::vector<std::string> PendingSettings() {
    std::vector<std::string> names;
    for (const PendingWrite& write : Waiting().writes)
        names.push_back(Label(write));
    return names;
}

bool WritePendingSettings(int waitMs) {
    return Flush(waitMs);
}

void SetSettingsRetry(void (*schedule)(int delayMs)) {
    Waiting().schedule = schedule;
}

void RetryPendingSettings() {
    Waiting().retryDue = false;
    Flush(RetryWaitMs);
    ScheduleRetry();
}

void FinishSettingWrites() {
    Pending& pending = Waiting();
    // A try still due finds nothing to do; a next run of the window schedules its own.
    pending.retryDue = false;
    if (pending.writes.empty() || Flush(FinalWaitMs))
        return;
    pending.Report();
    pending.writes.clear();
    pending.told = TRegFailure::None;
}

TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default) {
    bool unreadable = false;
    return RegReadValue(RootKey, KeyPath, Name, Default, unreadable);
}

TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default, bool& unreadable) {
    unreadable = false;
    // A setting that waits to be stored reads as it was set: the store holds an older value.
    if (const PendingWrite* waiting = WaitingValue(RootKey, KeyPath, Name);
        waiting != nullptr && waiting->value.index() == Default.index())
        return waiting->value;
    try {
        TRegistry registry;
        SelectRoot(registry, RootKey);
        unreadable = !registry.CanRead();
        if (!registry.OpenKeyReadOnly(KeyPath) || !registry.ValueExists(Name))
            return Default;
        return std::visit(Reader{registry, Name, Default}, Default);
    } catch (const std::exception&) {
        // An unreadable setting (another type, a store that cannot be read) takes its default.
        return Default;
    }
}

std::string BankDirectoryValueName(int bank) {
    return std::to_string(bank) + "Directory";
}

std::string BankFileValueName(int bank, int slot) {
    return std::to_string(bank) + "File" + std::to_string(slot);
}

bool WriteEffectDefaults() {
    // One connection for all of them while the store takes them; what it refuses waits as any
    // setting does.
    std::size_t written = 0;
    Failure failure{TRegFailure::Other, "settings wait already"};
    if (Waiting().writes.empty()) {
        try {
            TRegistry registry;
            registry.SetRootKey(kEffectDefaultsRoot);
            registry.SetLockWaitLimit(FirstTryWaitMs);
            if (!registry.OpenKey(kEffectDefaultsKey, true))
                failure = {registry.WriteFailure() == TRegFailure::None ? TRegFailure::Other
                                                                        : registry.WriteFailure(),
                           registry.WriteFailureReason()};
            else
                for (; written < std::size(kEffectDefaults); ++written)
                    registry.WriteInteger(kEffectDefaults[written].Name,
                                          kEffectDefaults[written].Value);
        } catch (const ERegistryException& error) {
            failure = {error.Cause(), error.what()};
        }
    }
    if (written == std::size(kEffectDefaults))
        return true;
    const bool waitedAlready = !Waiting().writes.empty();
    for (std::size_t i = written; i < std::size(kEffectDefaults); ++i)
        Wait({TRegistry::StorePath(), kEffectDefaultsRoot, kEffectDefaultsKey,
              kEffectDefaults[i].Name, kEffectDefaults[i].Value});
    if (waitedAlready)
        Flush(0);
    else
        Tell(TRegistry::StorePath(), failure);
    ScheduleRetry();
    return Waiting().writes.empty();
}
