#include "app/Settings.h"

#include <cmath>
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

} // namespace

void RegWriteValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                   const TRegValue& Value) {
    try {
        TRegistry registry;
        SelectRoot(registry, RootKey);
        if (!registry.OpenKey(KeyPath, true))
            return;
        std::visit(Writer{registry, Name}, Value);
    } catch (const std::exception&) {
        // A setting that cannot be stored is lost for this run only; the program goes on.
    }
}

TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default) {
    bool unreadable = false;
    return RegReadValue(RootKey, KeyPath, Name, Default, unreadable);
}

TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default, bool& unreadable) {
    unreadable = false;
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

void WriteEffectDefaults() {
    TRegistry registry;
    registry.SetRootKey(kEffectDefaultsRoot);
    if (!registry.OpenKey(kEffectDefaultsKey, true))
        throw ERegistryException(std::string("Failed to create key ") + kEffectDefaultsKey);
    for (const auto& entry : kEffectDefaults)
        registry.WriteInteger(entry.Name, entry.Value);
}
