#include "app/uSpecOutfit.h"

#include "app/Settings.h"
#include "app/SkinData.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <algorithm>
#include <exception>
#include <variant>

namespace {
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

    rg_skin_ = new QGroupBox(QStringLiteral(" Program Skins "), this);
    rg_skin_->setObjectName(QStringLiteral("rg_skin"));
    rg_skin_->setGeometry(8, 30, DesignWidth - 16, 256);
    group_ = new QButtonGroup(rg_skin_);
    auto* grid = new QGridLayout(rg_skin_);
    grid->setContentsMargins(10, 4, 8, 6);
    grid->setVerticalSpacing(0);
    constexpr int Rows = (SkinCount + 1) / 2; // two columns, filled top to bottom
    for (int index = 0; index < SkinCount; ++index) {
        auto* button = new QRadioButton(QStringLiteral("Skin%1").arg(index + 1), rg_skin_);
        group_->addButton(button, index);
        grid->addWidget(button, index % Rows, index / Rows);
        buttons_[static_cast<std::size_t>(index)] = button;
    }
    QObject::connect(group_, &QButtonGroup::idClicked, this, [this](int id) { Picked(id); });
    // As designed; the program's first show applies the stored one (RestoreSkin).
    buttons_[DesignIndex]->setChecked(true);
    itemIndex_ = DesignIndex;

    auto* okay = new QPushButton(QStringLiteral("Okay"), this);
    okay->setObjectName(QStringLiteral("Button2"));
    okay->setGeometry((DesignWidth - 75) / 2, DesignHeight - 25 - 14, 75, 25);
    okay->setAutoDefault(false);
    QObject::connect(okay, &QPushButton::clicked, this, [this] { Button2Click(); });
}

QRadioButton* TfOutfitSpec::SkinButton(int index) const {
    return buttons_.at(static_cast<std::size_t>(index));
}

void TfOutfitSpec::SetItemIndex(int value) {
    value = std::clamp(value, -1, SkinCount - 1);
    if (value == itemIndex_)
        return;
    if (value < 0) {
        // An exclusive group never unchecks its last button by itself.
        group_->setExclusive(false);
        if (QAbstractButton* checked = group_->checkedButton())
            checked->setChecked(false);
        group_->setExclusive(true);
    } else {
        buttons_[static_cast<std::size_t>(value)]->setChecked(true);
    }
    Picked(value);
}

void TfOutfitSpec::Picked(int index) {
    if (index == itemIndex_)
        return;
    itemIndex_ = index;
    rg_skinClick();
}

void TfOutfitSpec::rg_skinClick() {
    if (itemIndex_ >= 0 && itemIndex_ < SkinCount) {
        try {
            skin_.SetSkinFile(programFolder_ + SkinFiles[static_cast<std::size_t>(itemIndex_)]);
        } catch (const std::exception&) {
            // A missing or damaged skin leaves the windows as they are, without a word: the
            // look is not worth interrupting the program for.
        }
    }
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, static_cast<int32_t>(itemIndex_));
}

void TfOutfitSpec::RestoreSkin() {
    const int stored = std::get<int32_t>(
        RegReadValue(kSettingsRoot, kSettingsKey, kValueSkin, static_cast<int32_t>(itemIndex_)));
    const int before = itemIndex_;
    SetItemIndex(stored);
    if (itemIndex_ == before)
        rg_skinClick(); // the index did not change, so no click ran yet
}

void TfOutfitSpec::Button2Click() {
    hide();
}
