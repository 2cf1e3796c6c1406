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

    for (auto& waiting : pendingLanes)
        delete waiting.exchange (nullptr);
}

//==============================================================================
LoopEngine::Snapshot RestoreHandOff::capture (const LoopEngine& engine)
{
    // Held while the lanes are copied: the buffers an install takes out of the engine are
    // only freed under this lock, so a copy never reads a freed one.
    const std::lock_guard<std::mutex> guard (lock);

    if (isInFlight() && heldSnapshot != nullptr)
        return *heldSnapshot;

    return engine.snapshot();
}

void RestoreHandOff::install (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    const std::lock_guard<std::mutex> guard (lock);
    installLocked (engine, std::move (snapshot));
}

void RestoreHandOff::installLocked (const LoopEngine& engine, std::shared_ptr<const LoopEngine::Snapshot> snapshot)
{
    auto* packet = new Packet { snapshot, 0, 0, nullptr };
    build (engine, *packet);
    heldSnapshot = std::move (snapshot);
    restoring.store (true);

    // The bank replaces whatever the lanes were about to take.
    dropWaitingImports();

    // A packet still in the slot was never seen by the audio thread.
    discard (pendingPacket.exchange (packet));
}

void RestoreHandOff::importLane (const LoopEngine& engine, int lane, Clip clip, double clipRate)
{
    if (lane < 0 || lane >= LoopEngine::numLanes)
        return;

    auto snapshot = std::make_shared<LoopEngine::Snapshot>();
    snapshot->sampleRate = clipRate;
    snapshot->clips[0] = std::move (clip);

    const std::lock_guard<std::mutex> guard (lock);
    auto* packet = new Packet { std::move (snapshot), 0, 0, nullptr };
    build (engine, *packet);
    discard (pendingLanes[(size_t) lane].exchange (packet));
}

void RestoreHandOff::build (const LoopEngine& engine, Packet& packet)
{
    const auto& snapshot = *packet.snapshot;
    packet.rate = engine.getSampleRate();
    packet.capacity = engine.getCapacity();

    for (size_t k = 0; k < packet.audio.size(); ++k)
    {
        const auto& clip = snapshot.clips[k];

        if (clip.left.empty() || clip.right.empty())
        {
            packet.audio[k] = {};
            continue;
        }

        packet.audio[k] = engine.makeLaneAudio (clip, snapshot.sampleRate);
    }
}

/** A packet the audio thread never took: its chunks go back to the pool. */
void RestoreHandOff::discard (Packet* packet)
{
    delete packet;
}

bool RestoreHandOff::isBuiltFor (const LoopEngine& engine, const Packet& packet) noexcept
{
    return packet.capacity == engine.getCapacity() && packet.rate == engine.getSampleRate();
}

void RestoreHandOff::dropWaitingImports()
{
    for (auto& waiting : pendingLanes)
        discard (waiting.exchange (nullptr));
}

/** With the audio thread stopped: the waiting packets again, for the engine's new size. */
void RestoreHandOff::rebuildWaiting (const LoopEngine& engine)
{
    if (auto* packet = pendingPacket.load(); packet != nullptr && ! isBuiltFor (engine, *packet))
        build (engine, *packet);

    for (auto& waiting : pendingLanes)
        if (auto* packet = waiting.load(); packet != nullptr && ! isBuiltFor (engine, *packet))
            build (engine, *packet);
}

void RestoreHandOff::prepare (LoopEngine& engine, double sampleRate, double seconds)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (engine.getCapacity() < 1 || sampleRate == engine.getSampleRate())
    {
        engine.prepare (sampleRate, seconds);
        rebuildWaiting (engine);
        return;
    }

    auto kept = (isInFlight() && heldSnapshot != nullptr)
                    ? std::make_shared<const LoopEngine::Snapshot> (*heldSnapshot)
                    : std::make_shared<const LoopEngine::Snapshot> (engine.snapshot());

    delete activePacket;
    activePacket = nullptr;
    delete pendingPacket.exchange (nullptr);

    // Freed before the engine takes its new buffers, and made again after.
    std::array<Packet*, LoopEngine::numLanes> imports {};

    for (size_t k = 0; k < imports.size(); ++k)
    {
        imports[k] = pendingLanes[k].exchange (nullptr);

        if (imports[k] != nullptr)
            imports[k]->audio = {};
    }

    engine.prepare (sampleRate, seconds);
    installLocked (engine, std::move (kept));

    for (size_t k = 0; k < imports.size(); ++k)
    {
        if (imports[k] != nullptr)
        {
            build (engine, *imports[k]);
            pendingLanes[k].store (imports[k]);
        }
    }
}

void RestoreHandOff::freeRetired()
{
    const std::lock_guard<std::mutex> guard (lock);
    auto* packet = retiredPackets.exchange (nullptr);

    while (packet != nullptr)
    {
        auto* next = packet->next;
        delete packet;
        packet = next;
    }

    if (! isInFlight())
        heldSnapshot.reset();
}

//==============================================================================
void RestoreHandOff::takeRestore (LoopEngine& engine, bool quantise) noexcept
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

    if (activePacket != nullptr)
    {
        const auto done = isBuiltFor (engine, *activePacket)
                              ? (engine.installBank (*activePacket->snapshot, activePacket->audio), true)
                              : engine.importChunk (*activePacket->snapshot, activePacket->lane, activePacket->position, importBudget);

        if (done)
        {
            retire (activePacket);
            activePacket = nullptr;
            restoring.store (false, std::memory_order_release);

            // A packet that arrived during this import keeps the restore in flight.
            if (pendingPacket.load() != nullptr)
                restoring.store (true);
        }

        return;
    }

    if (pendingPacket.load() != nullptr)
        return;

    for (int lane = 0; lane < LoopEngine::numLanes; ++lane)
    {
        auto& waiting = pendingLanes[(size_t) lane];

        if (waiting.load() == nullptr || ! engine.canInstall (lane))
            continue;

        if (auto* packet = waiting.exchange (nullptr))
        {
            if (isBuiltFor (engine, *packet))
                engine.installLane (lane, packet->audio[0], quantise);

            retire (packet);
        }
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
    } while (! retiredPackets.compare_exchange_weak (head, packet));
}
