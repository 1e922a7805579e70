// A pool of worker threads that run queued work. Each input is a routine and
// the value to call it with; a worker calls routine(input, &returnOutput,
// perThreadData) and queues the result only when the routine sets
// returnOutput. Inputs and outputs are kept under their own mutexes.
#pragma once

#include "DS_List.h"
#include "DS_Queue.h"
#include "KelSleep.h"
#include "KelThread.h"
#include "SignaledEvent.h"
#include "SimpleMutex.h"

#include <atomic>

template <class InputType, class OutputType>
class ThreadPool {
  public:
    typedef OutputType (*WorkerRoutine)(InputType input, bool *returnOutput, void *perThreadData);
    typedef void *(*PerThreadInit)();
    typedef void (*PerThreadDeinit)(void *perThreadData);

    ThreadPool() = default;
    ~ThreadPool() {
        StopThreads();
        Clear();
    }
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Starts numThreads workers at normal priority and waits until all of
    // them run; each calls perThreadInit (when given) first and hands its
    // result to every routine it runs, and perThreadDeinit when it leaves.
    // False when already running or when a thread could not be created (the
    // ones started are stopped again). Threads get the platform's standard
    // stack; stackSize is accepted for callers that name one.
    bool StartThreads(int numThreads, int stackSize, PerThreadInit initRoutine = nullptr,
                      PerThreadDeinit deinitRoutine = nullptr) {
        (void)stackSize;
        if (runThreads.load() || numThreads <= 0) return false;
        perThreadInit = initRoutine;
        perThreadDeinit = deinitRoutine;
        quitAndIncomingDataEvents.InitEvent();
        runThreads.store(true);
        for (int i = 0; i < numThreads; ++i) {
            Kelvor::KelThread::Handle handle = nullptr;
            if (Kelvor::KelThread::CreateJoinable(WorkerThread, this, Kelvor::KelThread::NormalPriority(), &handle) !=
                    0 ||
                !threads.Push(handle, _FILE_AND_LINE_)) {
                if (handle != nullptr) {
                    // Could not keep the handle: have this one leave at once.
                    StopAndJoin(handle);
                }
                StopThreads();
                return false;
            }
        }
        while (numThreadsRunning.load() < numThreads) Kelvor::KelSleep(1);
        return true;
    }

    // Tells the workers to leave and waits for all of them. Work still
    // queued stays queued.
    void StopThreads() {
        if (!runThreads.exchange(false) && threads.Size() == 0) return;
        while (numThreadsRunning.load() > 0) {
            quitAndIncomingDataEvents.SetEvent();
            Kelvor::KelSleep(1);
        }
        while (threads.Size() > 0) Kelvor::KelThread::Join(threads.Pop());
        threads.Clear(false, _FILE_AND_LINE_);
        quitAndIncomingDataEvents.CloseEvent();
    }

    // Queues one input and wakes a worker.
    bool AddInput(WorkerRoutine workerThreadCallback, InputType inputData) {
        {
            Kelvor::SimpleMutexLock lock(inputQueueMutex);
            if (!inputFunctionQueue.Push(workerThreadCallback, _FILE_AND_LINE_)) return false;
            if (!inputQueue.Push(inputData, _FILE_AND_LINE_)) {
                inputFunctionQueue.PopTail();
                return false;
            }
            inputCount.store(inputQueue.Size());
        }
        if (quitAndIncomingDataEvents.IsValid()) quitAndIncomingDataEvents.SetEvent();
        return true;
    }

    bool AddOutput(OutputType outputData) {
        Kelvor::SimpleMutexLock lock(outputQueueMutex);
        if (!outputQueue.Push(outputData, _FILE_AND_LINE_)) return false;
        outputCount.store(outputQueue.Size());
        return true;
    }

    // Whether results wait: the Fast forms read a counter without the lock.
    bool HasOutputFast() const { return outputCount.load() > 0; }
    bool HasOutput() {
        Kelvor::SimpleMutexLock lock(outputQueueMutex);
        return !outputQueue.IsEmpty();
    }
    bool HasInputFast() const { return inputCount.load() > 0; }
    bool HasInput() {
        Kelvor::SimpleMutexLock lock(inputQueueMutex);
        return !inputQueue.IsEmpty();
    }

    // The oldest result, removed; a default value when none waits.
    OutputType GetOutput() {
        Kelvor::SimpleMutexLock lock(outputQueueMutex);
        OutputType output = outputQueue.Pop();
        outputCount.store(outputQueue.Size());
        return output;
    }

    // Drops queued inputs and outputs.
    void Clear() {
        ClearInput();
        ClearOutput();
    }

    // Direct access to the queued inputs and outputs between Lock and Unlock.
    void LockInput() { inputQueueMutex.Lock(); }
    void UnlockInput() { inputQueueMutex.Unlock(); }
    unsigned int InputSize() { return inputQueue.Size(); }
    InputType GetInputAtIndex(unsigned int index) { return inputQueue[index]; }
    void RemoveInputAtIndex(unsigned int index) {
        Kelvor::SimpleMutexLock lock(inputQueueMutex);
        inputQueue.RemoveAtIndex(index);
        inputFunctionQueue.RemoveAtIndex(index);
        inputCount.store(inputQueue.Size());
    }
    void ClearInput() {
        Kelvor::SimpleMutexLock lock(inputQueueMutex);
        inputQueue.Clear(_FILE_AND_LINE_);
        inputFunctionQueue.Clear(_FILE_AND_LINE_);
        inputCount.store(0);
    }

    void LockOutput() { outputQueueMutex.Lock(); }
    void UnlockOutput() { outputQueueMutex.Unlock(); }
    unsigned int OutputSize() { return outputQueue.Size(); }
    OutputType GetOutputAtIndex(unsigned int index) { return outputQueue[index]; }
    void RemoveOutputAtIndex(unsigned int index) {
        Kelvor::SimpleMutexLock lock(outputQueueMutex);
        outputQueue.RemoveAtIndex(index);
        outputCount.store(outputQueue.Size());
    }
    void ClearOutput() {
        Kelvor::SimpleMutexLock lock(outputQueueMutex);
        outputQueue.Clear(_FILE_AND_LINE_);
        outputCount.store(0);
    }

    // Whether a worker is running a routine, or input waits.
    bool IsWorking() { return numThreadsWorking.load() > 0 || HasInput(); }
    int NumThreadsWorking() const { return numThreadsWorking.load(); }
    bool WasStarted() const { return runThreads.load(); }

  private:
    static void WorkerThread(void *argument) { static_cast<ThreadPool *>(argument)->RunWorker(); }

    void RunWorker() {
        void *perThreadData = perThreadInit != nullptr ? perThreadInit() : nullptr;
        numThreadsRunning.fetch_add(1);
        bool lastTurnHadInput = true;
        for (;;) {
            if (!lastTurnHadInput) quitAndIncomingDataEvents.WaitOnEvent(1000);
            if (!runThreads.load()) break;
            WorkerRoutine routine = nullptr;
            InputType input{};
            {
                Kelvor::SimpleMutexLock lock(inputQueueMutex);
                lastTurnHadInput = !inputQueue.IsEmpty();
                if (lastTurnHadInput) {
                    routine = inputFunctionQueue.Pop();
                    input = inputQueue.Pop();
                    inputCount.store(inputQueue.Size());
                }
            }
            if (!lastTurnHadInput) continue;
            numThreadsWorking.fetch_add(1);
            bool returnOutput = false;
            OutputType output = routine(input, &returnOutput, perThreadData);
            if (returnOutput) AddOutput(output);
            numThreadsWorking.fetch_sub(1);
        }
        if (perThreadDeinit != nullptr) perThreadDeinit(perThreadData);
        numThreadsRunning.fetch_sub(1);
    }

    void StopAndJoin(Kelvor::KelThread::Handle handle) {
        runThreads.store(false);
        quitAndIncomingDataEvents.SetEvent();
        Kelvor::KelThread::Join(handle);
    }

    DataStructures::Queue<WorkerRoutine> inputFunctionQueue;
    DataStructures::Queue<InputType> inputQueue;
    Kelvor::SimpleMutex inputQueueMutex;
    DataStructures::Queue<OutputType> outputQueue;
    Kelvor::SimpleMutex outputQueueMutex;
    Kelvor::SignaledEvent quitAndIncomingDataEvents;
    DataStructures::List<Kelvor::KelThread::Handle> threads;
    PerThreadInit perThreadInit = nullptr;
    PerThreadDeinit perThreadDeinit = nullptr;
    std::atomic<bool> runThreads{false};
    std::atomic<int> numThreadsRunning{0};
    std::atomic<int> numThreadsWorking{0};
    std::atomic<unsigned int> inputCount{0};
    std::atomic<unsigned int> outputCount{0};
};
