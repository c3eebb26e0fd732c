/*
 * System work queues. Each queue is served by several worker contexts at
 * PASSIVE_LEVEL; when items wait and every worker of the queue is blocked inside an
 * item, a new worker joins, as Windows runs several threads per queue.
 */
#include "scheduler.h"
#include "pool.h"

#include <deque>
#include <set>

using namespace ntm;

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    BOOLEAN Queued;
};

namespace {

constexpr int kQueues = 3;
constexpr size_t kMaxWorkersPerQueue = 32;
const char *const kQueueNames[kQueues] = {"critical", "delayed", "hypercritical"};

struct WorkEntry {
    std::function<void()> run;
    PDRIVER_OBJECT driver;
};

struct WorkQueue {
    std::deque<WorkEntry> items;
    std::vector<Context *> workers;
};

WorkQueue g_queues[kQueues];
std::set<PWORK_QUEUE_ITEM> g_queuedItems;
int g_initialWorkers = 2;

void WorkerLoop(int queue)
{
    Context *self = Sched().Current();
    WorkQueue &q = g_queues[queue];
    for (;;) {
        self->idleWorker = true;
        WaitSpec spec;
        spec.condition = [self, &q] {
            if (q.items.empty())
                return false;
            WorkEntry entry = std::move(q.items.front());
            q.items.pop_front();
            self->workItem = [entry] {
                DriverScope scope(entry.driver);
                entry.run();
            };
            self->idleWorker = false;
            return true;
        };
        spec.what = std::string("an item on the ") + kQueueNames[queue] + " work queue";
        Sched().Block(std::move(spec));
        std::function<void()> item = std::move(self->workItem);
        item();
        if (self->irql != PASSIVE_LEVEL || !self->heldLocks.empty())
            Stop(Rule::IrqlNotLowered, "", std::string("a work item returned at IRQL ") + std::to_string(self->irql) +
                                               (self->heldLocks.empty() ? "" : " holding a spin lock"));
    }
}

void AddWorker(int queue)
{
    WorkQueue &q = g_queues[queue];
    std::string name = std::string(kQueueNames[queue]) + "-worker-" + std::to_string(q.workers.size() + 1);
    Context *ctx = Sched().CreateContext(name, ContextKind::Worker, [queue] { WorkerLoop(queue); });
    ctx->workQueue = queue;
    ctx->idleWorker = true;
    q.workers.push_back(ctx);
}

size_t IdleWorkers(const WorkQueue &q)
{
    size_t idle = 0;
    for (Context *c : q.workers) {
        if (c->idleWorker && c->state != ContextState::Finished)
            idle++;
    }
    return idle;
}

void Enqueue(int queue, std::function<void()> run, PDRIVER_OBJECT driver)
{
    WorkQueue &q = g_queues[queue];
    q.items.push_back(WorkEntry{std::move(run), driver});
    while (q.workers.size() < (size_t)g_initialWorkers)
        AddWorker(queue);
}

int QueueIndex(WORK_QUEUE_TYPE type, const char *routine)
{
    if ((int)type < 0 || (int)type >= kQueues)
        Stop(Rule::InvalidParameter, routine, "work queue type " + std::to_string((int)type));
    return (int)type;
}

}  // namespace

namespace ntm {

bool GrowWorkers()
{
    bool grown = false;
    for (int i = 0; i < kQueues; i++) {
        WorkQueue &q = g_queues[i];
        if (!q.items.empty() && IdleWorkers(q) == 0 && q.workers.size() < kMaxWorkersPerQueue) {
            AddWorker(i);
            grown = true;
        }
    }
    return grown;
}

void ResetWorkQueues(int initialWorkers)
{
    for (WorkQueue &q : g_queues) {
        q.items.clear();
        q.workers.clear();
    }
    g_queuedItems.clear();
    g_initialWorkers = initialWorkers < 1 ? 1 : initialWorkers;
}

void CheckFreedWorkItems(const char *begin, size_t size)
{
    char *first = const_cast<char *>(begin);
    auto item = g_queuedItems.lower_bound(reinterpret_cast<PWORK_QUEUE_ITEM>(first));
    if (item != g_queuedItems.end() && *item < reinterpret_cast<PWORK_QUEUE_ITEM>(first + size))
        Stop(Rule::PoolFreeWithActiveObject, "WORK_QUEUE_ITEM@" + Hex(*item), "freed pool holds a queued work item");
}

void RunWorkItemNow(int queue)
{
    for (int i = 0; i < kQueues; i++) {
        WorkQueue &q = g_queues[i];
        if ((queue >= 0 && i != queue) || q.items.empty())
            continue;
        WorkEntry entry = std::move(q.items.front());
        q.items.pop_front();
        DriverScope scope(entry.driver);
        entry.run();
        return;
    }
}

void QueueModelWork(WORK_QUEUE_TYPE type, std::function<void()> run)
{
    Enqueue(QueueIndex(type, "QueueModelWork"), std::move(run), nullptr);
}

}  // namespace ntm

extern "C" {

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    int queue = QueueIndex(QueueType, "ExQueueWorkItem");
    if (WorkItem == nullptr || WorkItem->WorkerRoutine == nullptr)
        Stop(Rule::InvalidParameter, "ExQueueWorkItem", "a work item without a routine");
    if (g_queuedItems.count(WorkItem) || WorkItem->List.Flink != nullptr)
        Stop(Rule::WorkItemQueuedTwice, "WORK_QUEUE_ITEM@" + Hex(WorkItem), "queued while still queued");
    g_queuedItems.insert(WorkItem);
    WorkItem->List.Flink = &WorkItem->List;
    Enqueue(queue,
            [WorkItem] {
                g_queuedItems.erase(WorkItem);
                WorkItem->List.Flink = nullptr;
                WorkItem->WorkerRoutine(WorkItem->Parameter);
            },
            CurrentDriver());
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto *item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), 'kWoI'));
    if (item == nullptr)
        return nullptr;
    RtlZeroMemory(item, sizeof *item);
    item->DeviceObject = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (IoWorkItem->Queued)
        Stop(Rule::PoolFreeWithActiveObject, "IO_WORKITEM@" + Hex(IoWorkItem), "IoFreeWorkItem on a queued item");
    ExFreePoolWithTag(IoWorkItem, 'kWoI');
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    int queue = QueueIndex(QueueType, "IoQueueWorkItem");
    if (IoWorkItem->Queued)
        Stop(Rule::WorkItemQueuedTwice, "IO_WORKITEM@" + Hex(IoWorkItem), "queued while still queued");
    IoWorkItem->Queued = TRUE;
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    ObReferenceObject(IoWorkItem->DeviceObject);
    Enqueue(queue,
            [IoWorkItem] {
                PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
                IoWorkItem->Queued = FALSE;
                IoWorkItem->Routine(device, IoWorkItem->Context);
                ObDereferenceObject(device);
            },
            IoWorkItem->DeviceObject->DriverObject);
}

}  // extern "C"
