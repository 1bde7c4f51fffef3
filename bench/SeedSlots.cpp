// Prepares a settings store for the program's benchmarks: assigns files to the slots of a bank
// as Load would store them, and switches the light shows and the effect stage on, in the store
// of $XDG_CONFIG_HOME.
//   tessaro_bench_seed BANK FILE...   (BANK 0 … 3; the files go to slots 1, 2, … in order)
#include "app/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || argc - 2 > 16) {
        std::fprintf(stderr, "usage: tessaro_bench_seed BANK FILE... (1 to 16 files)\n");
        return 1;
    }
    const int bank = std::atoi(argv[1]);
    if (bank < 0 || bank > 3) {
        std::fprintf(stderr, "tessaro_bench_seed: BANK is 0 to 3\n");
        return 1;
    }
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueBank, int32_t{bank});
    // Measured as a person runs it on air: light shows and the effect stage on.
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueLight, true);
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueComp, true);
    for (int slot = 1; slot <= argc - 2; ++slot)
        RegWriteValue(kSettingsRoot, kSettingsKey, BankFileValueName(bank, slot),
                      std::string(argv[slot + 1]));
    // Reading back through the program's own path tells whether the store took them.
    for (int slot = 1; slot <= argc - 2; ++slot) {
        const TRegValue stored =
            RegReadValue(kSettingsRoot, kSettingsKey, BankFileValueName(bank, slot), std::string());
        if (std::get<std::string>(stored) != argv[slot + 1]) {
            std::fprintf(stderr, "tessaro_bench_seed: the settings store did not keep slot %d\n",
                         slot);
            return 1;
        }
    }
    return 0;
}
