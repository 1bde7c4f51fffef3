/*
 * Builds the non-modal skin chooser: a status bar caption, a radio group with one item per entry
 * of SkinFiles, and an Okay button that only hides the window. A selection reaches rg_skinClick
 * through the group's OnClick, which hands the skin engine the file joined to the program folder
 * and then stores the index. RestoreSkin reads that value back and calls rg_skinClick itself when
 * selecting it raised no click.
 */
#include "app/uSpecOutfit.h"

#include "app/Controls.h"
#include "app/Settings.h"
#include "app/SkinData.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <exception>
#include <variant>

namespace {
// 14, taken from the table so that the item names and the bounds check in rg_skinClick follow any
// change to SkinFiles.
constexpr int SkinCount = static_cast<int>(TfOutfitSpec::SkinFiles.size());
}

TfOutfitSpec::TfOutfitSpec(TSkinData& skin, const std::string& programFolder, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowStaysOnTopHint),
      skin_(skin), programFolder_(programFolder) {
    setObjectName(QStringLiteral("fOutfitSpec"));
    setWindowTitle(QStringLiteral("Bars preference"));
    setFixedSize(DesignWidth, DesignHeight);
    setModal(false);

    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("StatusBar1"));
    status->setSizeGripEnabled(false);
    status->setGeometry(0, 0, DesignWidth, 22);
    auto* panel = new QLabel(QStringLiteral("Program Skins "), status);
    panel->setAlignment(Qt::AlignCenter);
    status->addWidget(panel, 1);

    QStringList items;
    // Names are 1-based over 0-based indices: index 11 (DesignIndex) shows as "Skin12" and loads
    // SkinFiles[11], "skins/mxskin56.skn".
    for (int index = 1; index <= SkinCount; ++index)
        items.append(QStringLiteral("Skin%1").arg(index));
    rg_skin_ = new TRadioGroup(QStringLiteral(" Program Skins "), items, 2, this);
    rg_skin_->setObjectName(QStringLiteral("rg_skin"));
    rg_skin_->setGeometry(8, 30, DesignWidth - 16, 256);
    // As designed; the program's first show applies the stored one (RestoreSkin).
    rg_skin_->SetItemIndex(DesignIndex);
    rg_skin_->OnClick = [this] { rg_skinClick(); };

    auto* okay = new QPushButton(QStringLiteral("Okay"), this);
    okay->setObjectName(QStringLiteral("Button2"));
    // Centred near the bottom: x = (229 − 75) / 2 = 77 and y = 334 − 25 − 14 = 295, below the
    // group, which ends at 30 + 256 = 286.
    okay->setGeometry((DesignWidth - 75) / 2, DesignHeight - 25 - 14, 75, 25);
    okay->setAutoDefault(false);
    QObject::connect(okay, &QPushButton::clicked, this, [this] { Button2Click(); });
}

int TfOutfitSpec::ItemIndex() const {
    return rg_skin_->ItemIndex();
}

void TfOutfitSpec::SetItemIndex(int value) {
    rg_skin_->SetItemIndex(value);
}

QRadioButton* TfOutfitSpec::SkinButton(int index) const {
    return rg_skin_->Button(index);
}

void TfOutfitSpec::rg_skinClick() {
    // An index of -1 (nothing selected) or one past the table skips the engine, but the index is
    // still stored below.
    if (ItemIndex() >= 0 && ItemIndex() < SkinCount) {
        try {
            // The path is a plain join, so programFolder must end in "/".
            skin_.SetSkinFile(programFolder_ + SkinFiles[static_cast<std::size_t>(ItemIndex())]);
        } catch (const std::exception&) {
            // A missing or damaged skin leaves the windows as they are, without a word: the
            // look is not worth interrupting the program for.
        }
    }
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, static_cast<int32_t>(ItemIndex()));
}

void TfOutfitSpec::RestoreSkin() {
    const int stored = std::get<int32_t>(
        RegReadValue(kSettingsRoot, kSettingsKey, kValueSkin, static_cast<int32_t>(ItemIndex())));
    const int before = ItemIndex();
    SetItemIndex(stored);
    if (ItemIndex() == before)
        rg_skinClick(); // the index did not change, so no click ran yet
}

void TfOutfitSpec::Button2Click() {
    hide();
}
