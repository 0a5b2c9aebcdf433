// Anchor source of the JUCE static library; the module sources come from the JUCE targets.
