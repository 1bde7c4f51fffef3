// The program: the application, then the main window, whose first show restores the settings
// and the slots; the program ends when the main window closes.
#include "app/Application.h"
#include "app/Unit1.h"

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    TForm1 form;
    form.show();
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
