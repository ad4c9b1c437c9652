// Prints "length fnv1a32 visibility" of the embedded array. With KORVAN_APP_RESOURCE_SKIP the
// generated class must be absent: this file then declares one of the same name, which
// would not compile beside it.
using System;

class Program
{
	static int Main()
	{
#if KORVAN_APP_RESOURCE_SKIP
		Console.WriteLine("skipped");
#else
		byte[] bytes = KorvanAppResource.ArchiveResource.resources;
		uint hash = 2166136261;
		foreach (byte b in bytes) { hash ^= b; hash *= 16777619; }
		bool visible = typeof(KorvanAppResource.ArchiveResource).IsPublic;
		Console.WriteLine(bytes.Length + " " + hash + (visible ? " public" : " internal"));
#endif
		return 0;
	}
}

#if KORVAN_APP_RESOURCE_SKIP
namespace KorvanAppResource
{
	static class ArchiveResource
	{
	}
}
#endif
