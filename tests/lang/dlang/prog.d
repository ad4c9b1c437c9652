// Prints "length fnv1a32" of the embedded array.
import std.stdio;
import packed;

void main()
{
    uint hash = 2166136261;
    foreach (b; resources)
    {
        hash ^= b;
        hash *= 16777619;
    }
    writeln(resources.length, " ", hash);
}
