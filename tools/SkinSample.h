// A sample window with every kind of control the program's windows use, laid out like pieces of
// them (two slots, the master section, the output preferences, hot-key fields, a file list, a
// status strip, a menu bar), in several states at once: the current slot's red Play text, a
// hovered and a pressed button, checked, unchecked and disabled boxes, a control tagged plain.
// For looking at a skin and for checking it.
//
// Threading: main thread, with a QApplication.
#pragma once

#include <QImage>
#include <QMainWindow>

#include <memory>

// The sample window, shown (off screen under the offscreen platform). Sets the application's font
// to the program's. Controls that checks look
// for carry object names: "play1" (the current slot, red text), "play2" (black text, hovered),
// "clear1", "stop2" (pressed), "close", "disabled", "plain" (tag 99), "progress1", "volume",
// "comp", "light", "bank", "bankA", "time", "timeLabel", "tabs", "device", "deviceLabel",
// "thread", "hotkey1", "path", "files", "status", "statusText", "menuBar", "settingsMenu".
std::unique_ptr<QMainWindow> MakeSkinSample();

// The window as seen, with its "Settings" menu open on "Hotkeys" and the device list dropped
// down beside it.
QImage RenderSkinSample(QMainWindow& window);
