// tessaro-skinshot [--plain | SKINFILE] OUTPUT.png
//
// Renders the skin sample window (every kind of control the program's windows use) in a skin
// file, in the built-in look when no file is given, or in the plain style with --plain, and
// writes the picture. Runs off screen unless QT_QPA_PLATFORM says otherwise.
#include "app/SkinData.h"
#include "tools/SkinSample.h"

#include <QApplication>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: tessaro-skinshot [--plain | SKINFILE] OUTPUT.png\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        TSkinData skin;
        if (argc == 3) {
            const std::string choice = argv[1];
            if (choice == "--plain")
                skin.SetActive(false);
            else
                skin.SetSkinFile(choice);
        }
        auto window = MakeSkinSample();
        const QString output = QString::fromLocal8Bit(argv[argc - 1]);
        if (!RenderSkinSample(*window).save(output)) {
            std::fprintf(stderr, "cannot write %s\n", argv[argc - 1]);
            return 1;
        }
    } catch (const ESkinError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
