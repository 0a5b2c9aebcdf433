/*
 * Fills the panel's button rows from the state and writes each selection back to it. The rows form
 * a chain: applying a microphone refills the beamformers, and applying a beamformer refills the
 * orientations. A refill that moves the selection makes that row report later from the message
 * loop, which runs the next link. State changes are made under a token, while the refills run
 * after it is released. Apart from this chain, animate() colours the orientation row from the live
 * input on each tick.
 */
#include "ui/Config.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/catalogue/ConfigFile.h"
#include "engine/OutputSettings.h"
#include "engine/SoundDev.h"
#include "ui/LookAndFeel.h"

namespace
{
using juce::FlexBox;

void setBox(FlexComponent& c, FlexBox::Direction d, FlexBox::Wrap w, FlexBox::AlignContent ac, FlexBox::AlignItems ai,
            FlexBox::JustifyContent jc)
{
    c.flexBox.flexDirection = d;
    c.flexBox.flexWrap = w;
    c.flexBox.alignContent = ac;
    c.flexBox.alignItems = ai;
    c.flexBox.justifyContent = jc;
}

// The serials of the registry's microphones, in registry order.
std::vector<std::string> registrySerials()
{
    std::vector<std::string> serials;
    // Null entries are skipped, so positions in the result need not match those in the registry.
    for (const auto& dev : dorvik::deviceRegistry())
        if (dev != nullptr)
            serials.push_back(dev->serialText());
    return serials;
}

bool listed(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

int truncated(float v)
{
    // Converting NaN or infinity to int is undefined, so they become 0, which selects the default
    // button of a row. A value of 80.7 becomes 80.
    return std::isfinite(v) ? int(v) : 0;
}
} // namespace

// Builds the component tree, hooks up the listeners and fills the rows from the first output. The
// listeners are added before the first setButtons, but its notifications are asynchronous, so
// those for the low cut and presence rows arrive after construction. refreshMicrophones comes last
// because it applies its selection at once and so needs the other rows set up.
Config::Config(dorvik::InputState& st, std::shared_ptr<dorvik::InputBase>& tg, int mode, int channels)
    : leftColumn(int(FlexBox::Direction::column), false, int(FlexBox::AlignItems::center)),
      rightColumn(int(FlexBox::Direction::column), false, int(FlexBox::AlignItems::center)),
      topRow(int(FlexBox::Direction::row), false, int(FlexBox::AlignItems::center)),
      logoFrame(int(FlexBox::Direction::row), true, int(FlexBox::AlignItems::center)),
      state(st),
      target(tg),
      panelMode(mode),
      channelCount(channels)
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    setBox(*this, FlexBox::Direction::row, FlexBox::Wrap::noWrap, FlexBox::AlignContent::stretch,
           FlexBox::AlignItems::flexStart, FlexBox::JustifyContent::center);
    for (auto* column : {&leftColumn, &rightColumn})
        setBox(*column, FlexBox::Direction::column, FlexBox::Wrap::noWrap, FlexBox::AlignContent::stretch,
               FlexBox::AlignItems::center, FlexBox::JustifyContent::center);

    addAndMakeVisible(leftColumn);
    addAndMakeVisible(rightColumn);
    leftColumn.addAndMakeVisible(topRow);
    leftColumn.addAndMakeVisible(beamformer);
    topRow.addAndMakeVisible(logoFrame);
    topRow.addAndMakeVisible(microphone);
    logoFrame.addAndMakeVisible(logo);
    rightColumn.addAndMakeVisible(orientation);
    rightColumn.addAndMakeVisible(lowCut);
    rightColumn.addAndMakeVisible(presence);

    microphone.setText("Microphone");
    beamformer.setText("Beamformer");
    orientation.setText("Orientation");
    lowCut.setText("LF cutoff");
    presence.setText("Presence");
    microphone.columns = 2;
    orientation.columns = lf.rowColumns;
    lowCut.columns = lf.rowColumns;
    presence.columns = lf.rowColumns;
    beamformer.rows = lf.beamformerRows;

    for (auto* row : {&microphone, &beamformer, &orientation, &lowCut, &presence})
        row->addListener(this);

    lowCut.setTooltip("A higher LF cutoff frequency improves resilience against wind and handling noise.");
    presence.setTooltip("Traditional microphones often come with a built-in boost in the high midrange.");

    const auto out0 = state.getOutput(0);
    const int lfHz = out0 != nullptr ? truncated(out0->LF) : 0;
    // A missing output or a cutoff other than these four shows "20". The row then reports its new
    // selection from the message loop, and applySelection writes the shown value to the output.
    lowCut.setButtons({"20", "40", "80", "160"},
                      lfHz == 40  ? "40" :
                      lfHz == 80  ? "80" :
                      lfHz == 160 ? "160" :
                                    "20",
                      {}, {});
    const int presenceHz = out0 != nullptr ? truncated(out0->presence_f) : 0;
    // The output holds Hz and the buttons show thousands: 4000 selects "4K", and applySelection
    // turns "4K" back into 4 * 1000. A value without a button shows "OFF".
    presence.setButtons({"OFF", "2K", "4K", "8K"},
                        presenceHz == 2000 ? "2K" :
                        presenceHz == 4000 ? "4K" :
                        presenceHz == 8000 ? "8K" :
                                             "OFF",
                        {}, {});
    refreshMicrophones();
}

Config::~Config()
{
    for (auto* row : {&microphone, &beamformer, &orientation, &lowCut, &presence})
        row->removeListener(this);
}

float Config::parseFloatOrZero(const std::string& text)
{
    try
    {
        // stof reads the leading number and ignores the rest, so "4K" gives 4. It throws when
        // there is no number, as for "OFF", and when the number does not fit a float, as for
        // "1e99"; both give 0.
        return std::stof(text);
    }
    catch (...)
    {
        return 0.0f;
    }
}

void Config::buttonRowChanged(ButtonRow& row)
{
    // This runs inside JUCE callbacks: the setters throw std::error_code, the commit may
    // throw texts, and nothing of it may escape.
    try
    {
        applySelection(row);
    }
    catch (...)
    {}
}

// Finds the row by its address and applies its selected name to the state. The name is empty when
// nothing is selected. An exception leaves the function at once, so the steps after the failing
// one, such as a refill, do not happen.
void Config::applySelection(ButtonRow& row)
{
    const std::string name = row.getSelectedName().toStdString();
    const auto out0 = state.getOutput(0);
    const auto out1 = state.outputs.size() >= 2 ? state.getOutput(1) : nullptr;

    if (&row == &microphone)
    {
        {
            // The inner braces end the token before the refill and the layout, so it is held just
            // for the change of device.
            auto token = state.lock(target);
            if (state.usesDevice() && !name.empty())
                state.setDevice(name, false);
        }
        // Runs after setDevice because beamformerAvailable is given the state and must see the new
        // device.
        if (out0 != nullptr)
            refillBeamformers(*out0);
        beamformer.fitToContent();
        // The new selection's tint: red for a serial no microphone answers.
        microphone.setStatus(listed(registrySerials(), name) ? 0 : 2);
    }
    else if (&row == &beamformer)
    {
        {
            auto token = state.lock(target);
            if (out0 != nullptr)
            {
                out0->setBeamformer(name);
                try
                {
                    // Tries to carry the user's orientation over to the new beamformer. The inner
                    // try keeps a refused name from ending the handler before the orientation row
                    // is refilled.
                    out0->setOrientation(lastOrientation);
                }
                catch (...)
                {
                    // Keeps the orientation setBeamformer chose.
                }
            }
        }
        if (out0 != nullptr)
            refillOrientations(*out0);
        orientation.fitToContent();
    }
    else if (&row == &orientation)
    {
        {
            auto token = state.lock(target);
            // If the first output refuses the name, the second output and lastOrientation stay as
            // they were.
            if (out0 != nullptr)
                out0->setOrientation(name);
            if (out1 != nullptr)
            {
                try
                {
                    out1->setOrientation(name);
                }
                catch (...)
                {
                    // The second output may not have an orientation of this name; it then takes
                    // its first one instead of failing the whole change.
                    out1->selectFirstOrientation();
                }
            }
        }
        // A row with a single button offers no choice, so it must not overwrite the remembered
        // one. After a pass through a beamformer with one orientation, the earlier pick is tried
        // again on the next beamformer.
        if (orientation.buttons.size() >= 2)
            lastOrientation = name;
    }
    else if (&row == &lowCut)
    {
        auto token = state.lock(target);
        if (out0 != nullptr)
            out0->LF = parseFloatOrZero(name);
    }
    else if (&row == &presence)
    {
        auto token = state.lock(target);
        if (out0 != nullptr)
            out0->presence_f = parseFloatOrZero(name) * 1000.0f;
    }
}

void Config::refillBeamformers(const dorvik::OutputState& out)
{
    // The three lists stay parallel because setButtons matches them by index; a beamformer that is
    // not available is left out of all three.
    std::vector<std::string> names, icons, tips;
    const int n = dorvik::OutputState::numBeamformers();
    for (int i = 0; i < n; ++i)
        if (dorvik::beamformerAvailable(&state, panelMode, channelCount, i))
        {
            names.push_back(dorvik::OutputState::beamformerNameAt(i));
            icons.push_back(dorvik::OutputState::beamformerIconAt(i));
            tips.push_back(dorvik::beamformerLabel(i));
        }
    // If the output's current beamformer was left out above, no name matches and the row shows no
    // selection.
    beamformer.setButtons(names, dorvik::OutputState::beamformerNameAt(out.beamformer), icons, tips);
}

void Config::refillOrientations(const dorvik::OutputState& out)
{
    std::vector<std::string> names, icons, tips;
    const int n = out.numOrientations();
    for (int j = 0; j < n; ++j)
    {
        names.push_back(out.orientationName(j));
        icons.push_back(out.orientationIcon(j));
        tips.push_back(out.orientationDesc(j));
    }
    orientation.setButtons(names, out.orientationName(-1), icons, tips);
}

void Config::refreshMicrophones()
{
    const auto registry = registrySerials();
    const std::string current = state.serialNumber;
    const bool found = listed(registry, current);
    std::vector<std::string> names = registry;
    // The state's serial stays visible even when the registry does not have it. With registry B, A
    // and serial C the row shows A, B, C, with C selected and red.
    if (!found && !current.empty())
        names.push_back(current);
    std::sort(names.begin(), names.end());
    // Only the registry's microphones get the product icon, wherever they sort.
    const std::string icon = dorvik::OutputState::productIcon();
    std::vector<std::string> icons;
    for (const auto& name : names)
        icons.push_back(listed(registry, name) ? icon : std::string());
    // Added after the icons are built, so this button gets none. It does not match the empty
    // serial either, so nothing is selected and applySelection leaves the device alone.
    if (names.empty())
        names.push_back("N/C");
    microphone.setButtons(names, current, icons, names);
    microphone.setStatus(found ? 0 : 2);
    // setButtons reports only a moved index, and later; this call applies the selection before the
    // function returns. When the index did move, the pending report applies the same selection
    // once more.
    buttonRowChanged(microphone);
    resized();
}

// Rates how well the sensed vector fits the selected orientation: 0 good, 1 fair, 2 poor. The
// number returned by orientationRotation chooses the test; for values other than 2 and 3 the
// status is 0.
void Config::animate()
{
    const auto input = dorvik::loadInput(target);
    const auto out0 = state.getOutput(0);
    if (input == nullptr || out0 == nullptr)
        return;
    const auto v = input->metadataValues();
    float R[9] = {};
    const int rank = out0->orientationRotation(R);
    // The added 0.01 avoids a division by zero and marks down short vectors: at length 0.1 the
    // divisor is about 0.141, so even a perfectly aligned vector scores only 0.71. At length 1 the
    // loss is about half a percent.
    const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + 0.01f);
    int status = 0;
    if (rank == 3)
    {
        // Signed cosine between the sensed vector and the orientation's third axis.
        const float u = (R[2] * v[0] + R[5] * v[1] + R[8] * v[2]) / n;
        // The limits are the cosines of 20 and 60 degrees, so an angle of 45 degrees (0.707) gives
        // 1. A vector pointing the opposite way is negative and gives 2.
        status = u > 0.9396926f ? 0 : u > 0.5f ? 1 : 2;
    }
    else if (rank == 2)
    {
        // Here the vector should lie at right angles to the first axis, on either side, hence the
        // absolute value. The limits are the sines of 20 and 60 degrees, measured as tilt out of
        // that plane. A zero vector gives 0 here but 2 in the test above.
        const float u = std::fabs(R[0] * v[0] + R[3] * v[1] + R[6] * v[2]) / n;
        status = u < 0.3420201f ? 0 : u < 0.8660254f ? 1 : 2;
    }
    // Called on every tick; setStatus returns early while status and tint are unchanged, so a
    // steady attitude causes no repaint.
    orientation.setStatus(status);
}

void Config::resized()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const int n = beamformer.buttons.size();
    // Rounds up, so a partly filled column counts: with 5 rows, 11 buttons need (11 + 4) / 5 = 3
    // columns. The microphone row takes two columns beside the logo, and the logo gets the width
    // of the others.
    const int columns = (n + lf.beamformerRows - 1) / lf.beamformerRows;
    beamformer.rows = lf.beamformerRows;
    beamformer.columns = columns;
    // Negative below 11 beamformers (fewer than 3 columns): no logo width then.
    logo.logoWidth = std::max(0, lf.buttonSize * (columns - 2) + lf.spacing * columns - 2 * lf.frameInset + 1);
    microphone.fitToContent();
    beamformer.fitToContent();
}
