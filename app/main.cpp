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
