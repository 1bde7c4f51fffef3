// The program: the application, then its windows in the order of its start (the info window
// first), then the main window shown, whose first show restores the settings, the skin and the
// slots; the program ends when the main window closes.
#include "app/Application.h"
#include "app/Program.h"
#include "app/Unit1.h"

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    TProgram program;
    program.Form().show();
    return TApplication::exec();
}

#if defined(__SANITIZE_ADDRESS__)
// On a desktop Qt talks to the session bus, whose library keeps its connection caches until the
// process ends; they are not the program's to free.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif
