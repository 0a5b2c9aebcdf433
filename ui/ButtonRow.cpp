/*
 * Rebuilds a row of radio buttons, keeps track of the selected one and reports changes to the
 * listeners and onChange. Rebuilding and clicking both set selectedIndex and end in
 * handleAsyncUpdate: a rebuild leaves the delivery to the message loop, a click runs it before
 * returning. The tint is separate from this: it follows status and selectedIndex and notifies
 * nobody.
 */
#include "ui/ButtonRow.h"

#include "ui/LookAndFeel.h"

ButtonRow::ButtonRow()
    : FlexGroup(static_cast<int>(juce::FlexBox::Direction::row), true,
                static_cast<int>(juce::FlexBox::AlignItems::center))
{}

ButtonRow::~ButtonRow()
{
    // A change not yet delivered is dropped with the row.
    cancelPendingUpdate();
}

void ButtonRow::setButtons(std::vector<std::string> names, std::string selectedName, std::vector<std::string> svgTexts,
                           std::vector<std::string> tooltips)
{
    // Deletes the old buttons, so pointers taken from the array before this call are dead
    // afterwards.
    buttons.clear(true);
    const int previous = selectedIndex;
    selectedIndex = -1;

    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const juce::String name = juce::String::fromUTF8(names[i].c_str());
        auto* button =
            new IlluButton(name, i < svgTexts.size() ? juce::String::fromUTF8(svgTexts[i].c_str()) : juce::String());
        if (i < tooltips.size())
            button->setTooltip(juce::String::fromUTF8(tooltips[i].c_str()));
        buttons.add(button);
        button->setButtonText(name);
        button->setRadioGroupId(1);
        addAndMakeVisible(button);
        button->addListener(this);
        button->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xffffffff));
        if (names[i] == selectedName)
        {
            // The button already has its parent and radio group here, so JUCE switches its
            // siblings off. Without a notification, buttonClicked is not run by a rebuild.
            button->setToggleState(true, juce::dontSendNotification);
            selectedIndex = static_cast<int>(i);
        }
        button->setClickingTogglesState(true);
    }

    auto bounds = getLocalBounds();
    const auto before = bounds;
    // checkBounds may alter the copy. If it does, the row needs another size; if not, resized() is
    // called by hand, because JUCE does not call it while the size stays the same and the new
    // buttons would have no layout.
    checkBounds(bounds, before, before, false, false, false, false);
    if (bounds != before)
        fitToContent();
    else
        resized();

    tintSelection();
    if (selectedIndex != previous)
        notifyListeners(juce::sendNotification);
}

void ButtonRow::tintSelection()
{
    if (selectedIndex >= 0)
        buttons[selectedIndex]->setColour(juce::TextButton::buttonOnColourId,
                                          dorvik::LookAndFeel::getInstance().statusColours[status]);
}

void ButtonRow::setStatus(int newStatus)
{
    // status indexes statusColours, so nothing outside the range may be stored.
    if (newStatus < 0 || newStatus > 2)
        return;
    // The selection is re-tinted whenever its colour is stale (a click selects a white button),
    // not only when the status changes.
    const auto wanted = dorvik::LookAndFeel::getInstance().statusColours[newStatus];
    const bool stale =
        selectedIndex >= 0 && buttons[selectedIndex]->findColour(juce::TextButton::buttonOnColourId) != wanted;
    if (newStatus == status && !stale)
        return;
    // Stored even without a selection; the next setButtons tints its selected button with it.
    status = newStatus;
    tintSelection();
    repaint();
}

juce::String ButtonRow::getSelectedName() const
{
    if (selectedIndex < 0 || selectedIndex >= buttons.size())
        return {};
    return buttons[selectedIndex]->getButtonText();
}

void ButtonRow::addListener(Listener* listener)
{
    if (listener != nullptr)
        listeners.add(listener); // ListenerList ignores one already present
}

void ButtonRow::removeListener(Listener* listener)
{
    listeners.remove(listener);
}

void ButtonRow::buttonClicked(juce::Button* button)
{
    // The radio group turns the old button off with a click notification of its own: only
    // the button that is on now is a selection.
    if (!button->getToggleState())
        return;
    selectedIndex = buttons.indexOf(static_cast<IlluButton*>(button));
    triggerAsyncUpdate();
    // Delivers the update just triggered together with one still pending from setButtons, so
    // listeners hear once. A listener may delete the row, so no member is touched after this.
    handleUpdateNowIfNeeded();
}

void ButtonRow::handleAsyncUpdate()
{
    // If a listener deletes the row, the checker ends the loop and self turns null, which keeps
    // onChange from being read out of a destroyed object.
    juce::Component::SafePointer<ButtonRow> self(this);
    listeners.callChecked(juce::Component::BailOutChecker(this), [this](Listener& l) { l.buttonRowChanged(*this); });
    if (self != nullptr && onChange)
        onChange();
}

void ButtonRow::setTooltip(const juce::String&) {}

void ButtonRow::notifyListeners(juce::NotificationType notification)
{
    triggerAsyncUpdate();
    if (notification == juce::sendNotificationSync)
        handleUpdateNowIfNeeded();
}
