#include "RestoreHandOff.h"

namespace
{
    void deleteList (RestoreHandOff::Packet* packet)
    {
        while (packet != nullptr)
        {
            auto* next = packet->next;
            delete packet;
            packet = next;
        }
    }
}

//==============================================================================
RestoreHandOff::~RestoreHandOff()
{
    delete pendingPacket.exchange (nullptr);
    delete activePacket;
    deleteList (retiredPackets.exchange (nullptr));
}

//==============================================================================
LoopEngine::Snapshot RestoreHandOff::capture (const LoopEngine& engine)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (isInFlight() && heldSnapshot != nullptr)
        return *heldSnapshot;

    return engine.snapshot();
}

void RestoreHandOff::install (std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    const std::lock_guard<std::mutex> guard (lock);
    installLocked (std::move (snapshot));
}

void RestoreHandOff::installLocked (std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    auto* packet = new Packet { snapshot, 0, 0, nullptr };
    heldSnapshot = std::move (snapshot);
    restoring.store (true);

    // A packet still in the slot was never seen by the audio thread.
    delete pendingPacket.exchange (packet);
}

void RestoreHandOff::prepare (LoopEngine& engine, double sampleRate, double seconds)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (engine.getCapacity() < 1 || sampleRate == engine.getSampleRate())
    {
        engine.prepare (sampleRate, seconds);
        return;
    }

    auto kept = (isInFlight() && heldSnapshot != nullptr)
                    ? std::make_shared<const LoopEngine::Snapshot> (*heldSnapshot)
                    : std::make_shared<const LoopEngine::Snapshot> (engine.snapshot());

    delete activePacket;
    activePacket = nullptr;
    delete pendingPacket.exchange (nullptr);

    engine.prepare (sampleRate, seconds);
    installLocked (std::move (kept));
}

void RestoreHandOff::freeRetired()
{
    deleteList (retiredPackets.exchange (nullptr));

    const std::lock_guard<std::mutex> guard (lock);

    if (! isInFlight())
        heldSnapshot.reset();
}

//==============================================================================
void RestoreHandOff::takeRestore (LoopEngine& engine) noexcept
{
    // An import finishing below may lower the flag after a newer packet has arrived, so it
    // is raised again before the slot is emptied; the message side reads the slot first.
    if (pendingPacket.load() != nullptr)
    {
        restoring.store (true);
        auto* packet = pendingPacket.exchange (nullptr);
        retire (activePacket);
        activePacket = packet;

        engine.reset();
    }

    if (activePacket != nullptr
        && engine.importChunk (*activePacket->snapshot, activePacket->lane, activePacket->position, importBudget))
    {
        retire (activePacket);
        activePacket = nullptr;
        restoring.store (false, std::memory_order_release);

        // A packet that arrived during this import keeps the restore in flight.
        if (pendingPacket.load() != nullptr)
            restoring.store (true);
    }
}

void RestoreHandOff::retire (Packet* packet) noexcept
{
    if (packet == nullptr)
        return;

    auto* head = retiredPackets.load();

    do
    {
        packet->next = head;
    }
    while (! retiredPackets.compare_exchange_weak (head, packet));
}
