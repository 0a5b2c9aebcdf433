#pragma once
// A widget that its owner updates from the owner's 33 ms interface timer.
class Animated
{
public:
    // Called on every tick, on the message thread.
    virtual void animate() = 0;
    // Called once by the owner (with 30); the default does nothing.
    virtual void setFrameRate(int updatesPerSecond) { (void)updatesPerSecond; }
    virtual ~Animated() = default;
};
