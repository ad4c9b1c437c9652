// Answers the reader probes for the D reader, with the fixture archive embedded both
// ways: the generated -dlang source (module packed) and the binary form through
// import("archive.bin").
// usage: reader_test probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths
import core.thread : Thread;
import std.array : split;
import std.conv : to;
import std.file : read;
import std.format : format;
import std.stdio : stderr, stdout, writef;
import std.string : chomp;
import std.utf : toUTF8;

import packed : resources;
import vrx;

immutable ubyte[] embedded = cast(immutable ubyte[]) import("archive.bin");

string result(const(ubyte)[] bytes)
{
    if (!bytes.length)
        return "-";
    uint hash = 2166136261;
    foreach (b; bytes)
    {
        hash ^= b;
        hash *= 16777619;
    }
    return format("%d %d", bytes.length, hash);
}

const(ubyte)[] archiveBytes(string which)
{
    if (which == "source")
        return resources;
    if (which == "binary")
        return embedded;
    return cast(const(ubyte)[]) read(which);
}

string[] readLines(string file)
{
    return (cast(string) read(file)).chomp("\n").split("\n");
}

void probe(VrxArchive archive, string[] paths)
{
    foreach (path; paths)
        writef("%s\t%s\n", path, result(archive.get(path)));
}

void list(VrxArchive archive)
{
    foreach (e; archive.entries)
        writef("list\t%d\t%d\t%d\t%s\n", e.number, e.size, e.storedSize, e.name.toUTF8);
}

// Reads every entry from many threads at once on one fresh archive; all must see the
// bytes a single reader sees.
__gshared VrxArchive shared_archive, single_archive;
__gshared int failures;

int threads(const(ubyte)[] data)
{
    single_archive = new VrxArchive(data);
    shared_archive = new VrxArchive(data);
    Thread[] running;
    foreach (t; 0 .. 8)
    {
        immutable first = t;
        auto thread = new Thread({
            foreach (round; 0 .. 50)
                foreach (i; 0 .. shared_archive.length)
                {
                    immutable index = (i + first) % shared_archive.length;
                    if (shared_archive.at(index) != single_archive.at(index))
                        synchronized failures++;
                }
        });
        running ~= thread;
        thread.start();
    }
    foreach (thread; running)
        thread.join();
    if (failures)
    {
        stderr.writefln("reader_test: %d reads differ under concurrent use", failures);
        return 1;
    }
    writef("threads ok\n");
    return 0;
}

int main(string[] args)
{
    args = args[1 .. $];
    if (args.length == 3 && args[0] == "probe")
        probe(new VrxArchive(archiveBytes(args[1])), readLines(args[2]));
    else if (args.length == 2 && args[0] == "list")
        list(new VrxArchive(archiveBytes(args[1])));
    else if (args.length == 2 && args[0] == "threads")
        return threads(archiveBytes(args[1]));
    else if (args.length == 1 && args[0] == "fold")
    {
        foreach (u; 0 .. 0x10000)
        {
            immutable folded = fold(cast(wchar) u);
            if (folded != u)
                writef("%04X %04X\n", u, folded);
        }
    }
    else if (args.length == 3 && args[0] == "damage")
    {
        auto intact = archiveBytes(args[1]);
        auto paths = readLines(args[2]);
        void run(string label, const(ubyte)[] data)
        {
            writef("case %s\n", label);
            auto archive = new VrxArchive(data);
            probe(archive, paths);
            list(archive);
        }
        foreach (n; 0 .. intact.length)
            run(format("cut %d", n), intact[0 .. n].dup);
        foreach (at; 0 .. intact.length)
            foreach (ubyte flip; [0x01, 0x80, 0xFF])
            {
                auto copy = intact.dup;
                copy[at] ^= flip;
                run(format("flip %d %d", at, flip), copy);
            }
    }
    else
    {
        stderr.writeln("usage: reader_test probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths");
        return 2;
    }
    return 0;
}
