// The skin chooser "Bars preference": fourteen skins, "Skin1" … "Skin14", in the radio group
// rg_skin. Picking one hands the skin engine that skin's file, in "skins" in the program's
// folder, and stores the index as "skin"; a file that is missing or damaged changes nothing and
// reports nothing, and the index is stored all the same, so that the next start tries it again.
// At start-up the main window's first show runs RestoreSkin, which applies the stored skin.
//
// The chooser does not own the skin engine. It is created hidden and lives as long as the
// program; it is shown without blocking the main window.
//
// Threading: main thread only.
#pragma once

#include <QDialog>

#include <array>
#include <string>

class QPushButton;
class QRadioButton;
class TRadioGroup;
class TSkinData;

class TfOutfitSpec : public QDialog {
public:
    static constexpr int DesignWidth = 229;
    static constexpr int DesignHeight = 334;
    static constexpr int DesignIndex = 11; // the studio skin
    // The skin files by index, relative to the program's folder.
    static constexpr std::array<const char*, 14> SkinFiles = {
        "skins/iTunes.SKN",   "skins/mxskin20.skn", "skins/mxskin15.skn", "skins/mxskin60.skn",
        "skins/mxskin24.skn", "skins/mxskin28.skn", "skins/mxskin29.SKN", "skins/mxskin30.skn",
        "skins/mxskin35.skn", "skins/mxskin40.skn", "skins/mxskin47.skn", "skins/mxskin56.skn",
        "skins/mxskin59.skn", "skins/mxskin67.skn"};

    // programFolder: the folder of the running program, ending in "/".
    TfOutfitSpec(TSkinData& skin, const std::string& programFolder, QWidget* parent = nullptr);

    // rg_skin's selected index, -1 for none; setting another index runs rg_skinClick.
    int ItemIndex() const;
    void SetItemIndex(int value);
    QRadioButton* SkinButton(int index) const;

    // Applies the selected skin, if any, and stores the index.
    void rg_skinClick();
    // The start-up step: the index stored as "skin" (the designed one at first run) is selected
    // and applied.
    void RestoreSkin();
    // "Okay": hides the chooser.
    void Button2Click();

private:
    TSkinData& skin_;
    std::string programFolder_;
    TRadioGroup* rg_skin_ = nullptr;
};
