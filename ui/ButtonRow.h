#pragma once
// A framed, titled row of IlluButtons of which at most one is selected, like radio buttons.
// Listeners hear of every selection change; the selected button is tinted with a status
// colour (0 normal, 1 warning, 2 error). Message thread only.

#include <functional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"
#include "ui/IlluButton.h"

class ButtonRow : public FlexGroup,
                  public juce::Button::Listener,
                  public juce::AsyncUpdater,
                  public juce::SettableTooltipClient
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void buttonRowChanged(ButtonRow& row) = 0;
    };

    ButtonRow();
    ~ButtonRow() override;

    // Rebuilds the row. Shorter svgTexts / tooltips leave the remaining buttons without a
    // picture / tooltip. A changed selection is delivered asynchronously (coalesced).
    void setButtons(std::vector<std::string> names, std::string selectedName, std::vector<std::string> svgTexts,
                    std::vector<std::string> tooltips);
    // Tints the selected button; values outside 0..2 are ignored.
    void setStatus(int status);
    juce::String getSelectedName() const;
    // Null or already present: ignored.
    void addListener(Listener* listener);
    void removeListener(Listener* listener);

    // A click delivers at once (and clears a pending asynchronous delivery).
    void buttonClicked(juce::Button* button) override;
    void handleAsyncUpdate() override;
    // The row itself never has a tooltip; its buttons do.
    void setTooltip(const juce::String& newTooltip) override;
    void notifyListeners(juce::NotificationType notification);

    std::function<void()> onChange;
    juce::OwnedArray<IlluButton> buttons;
    int status = 0;
    int selectedIndex = -1;

private:
    void tintSelection();

    juce::ListenerList<Listener> listeners;
};
